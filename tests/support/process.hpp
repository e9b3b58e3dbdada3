#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace kivo::test {

/// A second process (util-linux `flock`) that holds the exclusive lock on `file` until
/// dropped. It runs in its own process group so nothing it starts outlives it.
class OtherProcessLock {
  public:
    explicit OtherProcessLock(const std::filesystem::path& file) {
        const std::string path = file.string();
        // -o keeps the lock with flock itself, so killing it frees the lock at once.
        const char* argv[] = {"flock", "-o", "-x", path.c_str(), "sleep", "60", nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        EXPECT_EQ(
            posix_spawnp(&pid_, "flock", nullptr, &attributes, const_cast<char**>(argv), environ),
            0);
        posix_spawnattr_destroy(&attributes);
        while (free(path))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;
    ~OtherProcessLock() { release(); }

    void release() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    /// True when no process holds the lock on `path` right now.
    static bool free(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return unlocked;
    }

  private:
    pid_t pid_ = 0;
};

}  // namespace kivo::test
