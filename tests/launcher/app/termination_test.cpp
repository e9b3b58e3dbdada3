/*
 * Checks that the signal watch runs on one extra thread, that stopping it ends that thread, and
 * that SIGTERM then has its default action again. A forked child does the work and reports by how
 * it ends: death by SIGTERM is success, and exit codes 10 to 13 tell which step failed.
 */
#include "kivo_app/app/termination.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

namespace {

// Each entry of /proc/self/task is one thread of this process.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

// In a child process of its own, so the test program's signal handling stays as it was.
TEST(TerminationSignals, TheWatchEndsWithItsThreadAndLeavesTheDefaultActions) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::size_t alone = thread_count();
        kivo::app::watch_termination_signals();
        if (thread_count() != alone + 1)
            ::_exit(10);
        kivo::app::stop_watching_termination_signals();
        if (thread_count() != alone)
            ::_exit(11);
        struct sigaction action {};
        ::sigaction(SIGTERM, nullptr, &action);
        if (action.sa_handler != SIG_DFL)
            ::_exit(12);
        ::raise(SIGTERM);
        ::_exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace
