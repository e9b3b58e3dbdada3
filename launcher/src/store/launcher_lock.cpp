#include "kivo_app/store/launcher_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kivo::app {

Outcome<LauncherLock> lock_launcher(const std::filesystem::path& data_directory) {
    auto fd = KIVO_TRY(sys::open(data_directory / "library.lock", O_RDWR | O_CREAT, 0666));
    KIVO_TRY(sys::lock_exclusive(fd));
    return LauncherLock(std::move(fd));
}

namespace {

// A blocking wait for the lock on a thread of its own, so that the waiter can give up: the
// kernel keeps the request in line with other launchers' waits. Giving up interrupts the
// thread's `flock` with `wake_signal` (its handler does nothing and does not restart the
// call) until the thread has ended, and joins it, so no wait outlives the call that started
// it. A lock granted at the moment it was given up on is dropped at once.
struct LockRequest {
    std::mutex mutex;
    std::condition_variable settled;
    bool granted = false;
    int error = 0;
    bool abandoned = false;
    bool finished = false;
};

constexpr auto cancel_poll = std::chrono::milliseconds(100);
constexpr auto interrupt_retry = std::chrono::milliseconds(10);

// SIGURG is ignored by default: a stray one ends nothing, and none is ever sent to us
// otherwise (no socket of ours names an owner for urgent data).
constexpr int wake_signal = SIGURG;

void on_wake_signal(int) {}

void install_wake_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_wake_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked flock returns EINTR
        ::sigaction(wake_signal, &action, nullptr);
    });
}

void wait_for_lock(LockRequest& request, int fd) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    int error = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
        std::lock_guard lock(request.mutex);
        if (request.abandoned)
            break;
    }
    std::lock_guard lock(request.mutex);
    if (request.abandoned) {
        if (error == 0)
            ::flock(fd, LOCK_UN);  // granted too late: nobody is waiting for it
    } else {
        request.granted = error == 0;
        request.error = error;
    }
    request.finished = true;
    request.settled.notify_all();
}

}  // namespace

Outcome<LauncherLock> lock_launcher(const std::filesystem::path& data_directory,
                                    const Cancellation& cancellation,
                                    const std::function<void()>& on_wait) {
    KIVO_TRY(cancellation.check());
    auto fd = KIVO_TRY(sys::open(data_directory / "library.lock", O_RDWR | O_CREAT, 0666));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return LauncherLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(Failure(Error::last_os_error()));
    if (on_wait)
        on_wait();

    install_wake_handler();
    LockRequest request;
    std::thread waiter(wait_for_lock, std::ref(request), fd.get());
    std::unique_lock lock(request.mutex);
    while (!request.finished && !cancellation.cancelled())
        request.settled.wait_for(lock, cancel_poll);
    if (!request.finished) {
        request.abandoned = true;
        // A signal that comes just before the thread enters flock is lost, so it is sent
        // again until the thread is done.
        while (!request.finished) {
            ::pthread_kill(waiter.native_handle(), wake_signal);
            request.settled.wait_for(lock, interrupt_retry);
        }
    }
    const bool granted = request.granted;
    const int error = request.error;
    lock.unlock();
    waiter.join();
    if (granted)
        return LauncherLock(std::move(fd));
    if (error != 0)
        return std::unexpected(Failure(Error::io(error)));
    return std::unexpected(Failure(cancelled_error()));
}

}  // namespace kivo::app
