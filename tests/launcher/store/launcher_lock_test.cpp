#include "../../support/process.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/store/launcher_lock.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <type_traits>

extern char** environ;

namespace {

using namespace kivo::app;
using kivo::test::TempDir;

// The actions that must run under "library.lock" take its proof; nothing but a held lock
// makes one, and it cannot be copied out of the lock's life.
static_assert(!std::is_default_constructible_v<kivo::app::LauncherLock::Held>);
static_assert(!std::is_copy_constructible_v<kivo::app::LauncherLock::Held>);
static_assert(!std::is_move_constructible_v<kivo::app::LauncherLock::Held>);

TEST(LauncherLock, WaitsForAnotherProcessAndHoldsAgainstIt) {
    TempDir dir;
    kivo::test::OtherProcessLock other(dir / "library.lock");
    auto waiting = std::async(std::launch::async, [&] { return lock_launcher(dir.path()); });
    ASSERT_TRUE(kivo::test::comes_to_wait_for_lock(dir / "library.lock"))
        << "never blocked on the other process's lock";
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    other.release();
    auto lock = waiting.get();
    ASSERT_TRUE(lock) << lock.error().render();

    // While this process holds it, another process cannot take it.
    std::string path = (dir / "library.lock").string();
    const char* argv[] = {"flock", "-n", path.c_str(), "true", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "flock", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

TEST(LauncherLock, AWaitThatIsGivenUpOrGrantedLeavesNoThreadBehind) {
    TempDir dir;
    const auto file = dir / "library.lock";
    kivo::test::OtherProcessLock other(file);
    const std::size_t before = thread_count();

    // Given up: the call ends with the cancellation and its waiting thread with it, though
    // the other process still holds the lock.
    kivo::Cancellation cancellation;
    bool waited = false;
    std::thread canceller([&] {
        EXPECT_TRUE(kivo::test::comes_to_wait_for_lock(file)) << "never waited";
        cancellation.cancel();
    });
    kivo::Cancellation fresh;
    auto given_up = lock_launcher(dir.path(), cancellation, [&] { waited = true; });
    canceller.join();
    ASSERT_FALSE(given_up);
    EXPECT_TRUE(waited);
    EXPECT_EQ(given_up.error().render(), "Install cancelled");
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(kivo::test::lock_waiters(::getpid(), file), 0);

    // Granted once the other process lets go, and then held by the caller alone.
    std::thread releaser([&] {
        EXPECT_TRUE(kivo::test::comes_to_wait_for_lock(file)) << "never waited";
        other.release();
    });
    auto granted = lock_launcher(dir.path(), fresh, nullptr);
    releaser.join();
    ASSERT_TRUE(granted) << granted.error().render();
    EXPECT_EQ(thread_count(), before);
    EXPECT_FALSE(kivo::test::OtherProcessLock::free(file.string()));
}

TEST(LauncherLock, IsNeverTruncatedAndFailsWithTheSystemText) {
    TempDir dir;
    std::ofstream(dir / "library.lock") << "keep";
    { ASSERT_TRUE(lock_launcher(dir.path())); }
    EXPECT_EQ(std::filesystem::file_size(dir / "library.lock"), 4u);
    auto missing = lock_launcher(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
}

}  // namespace
