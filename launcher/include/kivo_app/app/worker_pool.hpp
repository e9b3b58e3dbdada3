#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::app {

/// Runs each task on a worker thread of its own: an idle worker is reused, otherwise a new
/// one starts, so a long task never holds up another. Idle workers end after a while. Every
/// worker is joined, the last ones by the destructor, so none outlives the pool.
class WorkerPool {
  public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    /// Waits for the running tasks and the queued ones to finish, and joins every worker.
    ~WorkerPool();

    void submit(std::function<void()> task);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> running_;  // workers in their loop
    std::vector<std::thread> ended_;                  // workers past it, not yet joined
};

}  // namespace kivo::app
