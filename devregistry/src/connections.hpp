#pragma once

#include <httplib.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::devregistry {

/// The workers that serve the server's connections, and the clock that ends a request that
/// takes too long to arrive.
///
/// The HTTP library times each read on its own, so a client that sends one byte now and
/// then would hold a worker for good. Here each request must arrive whole, headers and body,
/// within `deadline` of the connection's start or of the previous answer; otherwise its
/// connection is shut down. Workers are started as connections need them, up to
/// `max_workers`, so a crowd of slow clients leaves others served.
class Connections final : public httplib::TaskQueue {
  public:
    Connections(int port, std::size_t max_workers, std::chrono::milliseconds deadline);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() override;

    /// Called by the library on its accepting thread, right after a connection is accepted.
    void enqueue(std::function<void()> serve) override;
    /// Ends open connections and waits for every worker.
    void shutdown() override;

    /// On a worker: the request it serves has arrived whole, so its clock stops.
    static void request_arrived() noexcept;
    /// On a worker: the answer is sent; the clock runs for the next request on the connection.
    static void answer_sent() noexcept;

  private:
    struct Connection {
        int socket = -1;  // a duplicate of the library's descriptor, closed after it is done
        ino_t inode = 0;
        std::optional<std::chrono::steady_clock::time_point> due;
    };
    struct Job {
        std::function<void()> serve;
        std::shared_ptr<Connection> connection;  // null when the socket was not found
    };

    void work();
    void watch();
    std::shared_ptr<Connection> newest_connection();

    const int port_;
    const std::size_t max_workers_;
    const std::chrono::milliseconds deadline_;

    std::mutex mutex_;
    std::condition_variable jobs_ready_;
    std::condition_variable stopping_now_;
    std::deque<Job> jobs_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool shut_down_ = false;
    std::map<ino_t, std::shared_ptr<Connection>> live_;  // by the socket's inode
    std::thread watchdog_;

    // The pool and the connection that this worker thread serves, if any.
    static thread_local Connections* serving_pool_;
    static thread_local Connection* serving_;
};

}  // namespace kivo::devregistry
