/*
 * Runs tasks on detached threads that are started on demand and end after `idle_lifetime` without
 * work. The queue and the counters are shared under one mutex, which is released while a task
 * runs. The destructor waits until no worker is left, and workers empty the queue before they heed
 * `stopping_`.
 */
#include "kivo_app/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace kivo::app {

namespace {
constexpr auto idle_lifetime = std::chrono::seconds(30);
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return live_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Each queued task needs a worker of its own; start one unless an idle worker will take it.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    // Counted before the thread starts, so a destructor that gets the lock first still waits for
    // it.
    ++live_;
    std::thread([this] { work(); }).detach();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            // Destroys what the task captured while the lock is still released.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_)
            break;
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idle_lifetime, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken)
            break;
    }
    if (--live_ == 0)
        drained_.notify_all();
}

}  // namespace kivo::app
