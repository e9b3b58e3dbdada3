/*
 * Runs the server's accepted connections on a pool of threads that grows on demand, while a
 * watchdog thread shuts down sockets whose request is overdue. The accepting thread queues each
 * job with a tracked duplicate of its socket; a worker runs the job, then closes the duplicate and
 * forgets it. While a job runs, thread-local pointers let the static notifications find its
 * connection and stop or restart its clock. One mutex guards the queue, the idle count, the live
 * connections and their due times.
 */
#include "connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kivo::devregistry {

// Both are null except while work() runs a job, which makes the static notifications harmless on
// other threads.
thread_local Connections* Connections::serving_pool_ = nullptr;
thread_local Connections::Connection* Connections::serving_ = nullptr;

// At least one worker is allowed, since with a limit of 0 no queued job would ever be taken.
Connections::Connections(int port, std::size_t max_workers, std::chrono::milliseconds deadline)
    : port_(port), max_workers_(std::max<std::size_t>(max_workers, 1)), deadline_(deadline) {
    watchdog_ = std::thread([this] { watch(); });
}

Connections::~Connections() {
    shutdown();
}

void Connections::enqueue(std::function<void()> serve) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(serve), newest_connection()});
    // A notified worker counts as idle until it wakes, so the queue length is compared, not just
    // whether someone is idle: with one idle worker and two queued jobs, 2 > 1 starts another. A
    // new worker needs no notification because it checks the queue before it sleeps. At the limit,
    // a busy worker picks the job up when it finishes.
    if (jobs_.size() > idle_ && workers_.size() < max_workers_)
        workers_.emplace_back([this] { work(); });
    else
        jobs_ready_.notify_one();
}

void Connections::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return;
        shut_down_ = true;
        stopping_ = true;
        // Open connections end now instead of at their deadline or the client's leisure.
        for (const auto& [inode, connection] : live_)
            ::shutdown(connection->socket, SHUT_RDWR);
    }
    // The lock is released by now, because workers and watchdog need it to finish and joining them
    // while holding it would deadlock.
    jobs_ready_.notify_all();
    stopping_now_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    if (watchdog_.joinable())
        watchdog_.join();
}

void Connections::request_arrived() noexcept {
    if (serving_pool_ == nullptr || serving_ == nullptr)
        return;
    std::lock_guard lock(serving_pool_->mutex_);
    // With no due time the watchdog passes this connection over, so working out and sending the
    // answer may take longer than the deadline.
    serving_->due.reset();
}

void Connections::answer_sent() noexcept {
    if (serving_pool_ == nullptr || serving_ == nullptr)
        return;
    std::lock_guard lock(serving_pool_->mutex_);
    serving_->due = std::chrono::steady_clock::now() + serving_pool_->deadline_;
}

void Connections::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        jobs_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        // Stopping alone does not end a worker: jobs still queued are run first, so each one is
        // served and its duplicate closed.
        if (jobs_.empty())
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        serving_pool_ = this;
        serving_ = job.connection.get();
        job.serve();
        serving_ = nullptr;
        serving_pool_ = nullptr;
        lock.lock();
        // Closing and erasing happen under one hold of the lock. Once closed, the inode number can
        // go to a new socket, which newest_connection() would skip as already served if the old
        // entry were still there.
        if (job.connection) {
            ::close(job.connection->socket);
            live_.erase(job.connection->inode);
        }
    }
}

void Connections::watch() {
    // A quarter of the deadline, kept within 10 to 250 ms: 400 ms gives 100 ms, 30 s gives 250 ms.
    // An overdue connection is therefore cut about one tick late at worst.
    const auto tick = std::clamp<std::chrono::milliseconds>(
        deadline_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        stopping_now_.wait_for(lock, tick);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [inode, connection] : live_) {
            if (connection->due && *connection->due <= now) {
                // The worker's blocked read returns and the library closes the connection.
                ::shutdown(connection->socket, SHUT_RDWR);
                connection->due.reset();
            }
        }
    }
}

// The library hands over a connection without its socket, so the socket is found among this
// process's descriptors: a connected socket on the server's port that is not served yet. The
// newest socket has the highest inode number. A duplicate of it keeps the number valid (and
// the inode unique) until the worker is done, whatever the library closes meanwhile.
std::shared_ptr<Connections::Connection> Connections::newest_connection() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return nullptr;
    int found = -1;
    ino_t found_inode = 0;
    while (const dirent* entry = ::readdir(directory)) {
        int fd = -1;
        const std::string_view name = entry->d_name;
        // Skips "." and "..", which are not numbers, and the descriptor that this scan itself has
        // open.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
            fd == ::dirfd(directory))
            continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) || live_.contains(info.st_ino) ||
            info.st_ino < found_inode)
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port_ ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;  // another socket, or the listening one (it has no peer)
        found = fd;
        found_inode = info.st_ino;
    }
    ::closedir(directory);
    if (found < 0)
        return nullptr;
    auto connection = std::make_shared<Connection>();
    // Another thread may close the descriptor between the scan and this call, and its number may
    // be reused. The inode is therefore compared again on the duplicate, and a mismatch gives
    // null: the job is still served, but without a deadline.
    connection->socket = ::fcntl(found, F_DUPFD_CLOEXEC, 0);
    struct stat info {};
    if (connection->socket < 0 || ::fstat(connection->socket, &info) != 0 ||
        info.st_ino != found_inode) {
        if (connection->socket >= 0)
            ::close(connection->socket);
        return nullptr;
    }
    connection->inode = found_inode;
    // The clock starts before a worker is free, so time spent waiting in the queue counts towards
    // the first request's deadline.
    connection->due = std::chrono::steady_clock::now() + deadline_;
    live_.emplace(found_inode, connection);
    return connection;
}

}  // namespace kivo::devregistry
