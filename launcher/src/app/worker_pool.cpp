#include "kivo_app/app/worker_pool.hpp"

#include <chrono>
#include <utility>

namespace kivo::app {

namespace {
constexpr auto idle_lifetime = std::chrono::seconds(30);
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [this] { return live_ == 0; });
    // Every worker has left its loop; joining waits for the rest of its exit, where the
    // libraries it used (OpenSSL, libcurl) free what they keep per thread.
    auto ended = std::move(ended_);
    lock.unlock();
    for (auto& thread : ended)
        thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended = std::move(ended_);
        queue_.push_back(std::move(task));
        // Each queued task needs a worker of its own; start one unless an idle worker will
        // take it.
        if (idle_ >= queue_.size()) {
            wake_.notify_one();
        } else {
            ++live_;
            std::thread worker([this] { work(); });
            const auto id = worker.get_id();
            running_.emplace(id, std::move(worker));
        }
    }
    // Workers that ended idle are past their loop: joining them takes no time.
    for (auto& thread : ended)
        thread.join();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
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
    // A thread cannot join itself: whoever comes next (a submit, the destructor) does.
    auto self = running_.extract(std::this_thread::get_id());
    ended_.push_back(std::move(self.mapped()));
    if (--live_ == 0)
        drained_.notify_all();
}

}  // namespace kivo::app
