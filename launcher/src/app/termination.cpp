#include "kivo_app/app/termination.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::app {

namespace {

// Never destroyed: the watcher may still run hooks while `exit` runs static destructors.
struct Hooks {
    std::mutex mutex;
    std::vector<std::function<void()>> list;
    // Held while the process is being ended, so the ordinary exit waits for a signal's.
    std::mutex ending;
};

Hooks& hooks() {
    static Hooks* all = new Hooks;
    return *all;
}

void run_hooks() {
    std::vector<std::function<void()>> list;
    {
        std::lock_guard lock(hooks().mutex);
        list = hooks().list;
    }
    for (const auto& hook : list)
        hook();
}

constexpr int watched[] = {SIGTERM, SIGINT, SIGHUP};
int wake_write = -1;
// The byte that tells the watcher to end; signal numbers are never 0.
constexpr unsigned char stop_watching = 0;
// Never destroyed while it runs: `stop_watching_termination_signals` joins it.
std::thread* watcher = nullptr;
sigset_t handled_signals;

// Only async-signal-safe calls: hand the signal's number to the watcher. A full pipe
// already holds a wake-up, so a failed write loses nothing.
void on_signal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(wake_write, &number, 1);
    errno = saved;
}

[[noreturn]] void end_by(int signal) {
    std::unique_lock ending(hooks().ending);
    run_hooks();
    // Die of the signal itself, so whoever started us sees how we ended.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

void watch(int wake_read) {
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(wake_read, &number, 1);
        if (got == 1 && number == stop_watching)
            break;
        if (got == 1)
            end_by(number);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
}

}  // namespace

void on_termination(std::function<void()> hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().list.push_back(std::move(hook));
}

void run_termination_hooks() {
    std::lock_guard ending(hooks().ending);
    run_hooks();
}

void watch_termination_signals() {
    int wake[2];
    if (wake_write >= 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The watcher blocks on its end; only the handler's end must never block.
    ::fcntl(wake[0], F_SETFL, 0);
    wake_write = wake[1];
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : watched) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : watched)
            sigaddset(&action.sa_mask, other);
        // Interrupted system calls elsewhere resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
        sigaddset(&handled, signal);
    }
    // A parent may have started us with these blocked; a handled signal that stays blocked
    // would never end anything. Threads started from here on inherit this mask.
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    handled_signals = handled;
    watcher = new std::thread(watch, wake[0]);
}

void stop_watching_termination_signals() {
    if (watcher == nullptr)
        return;
    // The hooks have run: from here a termination signal ends the process at once.
    for (const int signal : watched)
        if (sigismember(&handled_signals, signal) == 1)
            ::signal(signal, SIG_DFL);
    [[maybe_unused]] const auto written = ::write(wake_write, &stop_watching, 1);
    // A signal's hooks already running end the process before this returns.
    watcher->join();
    delete watcher;
    watcher = nullptr;
}

}  // namespace kivo::app
