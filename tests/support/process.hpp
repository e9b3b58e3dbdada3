#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

/// A program started as a child process with the test's environment, where the "NAME=value"
/// settings of `extra` replace inherited ones, and its standard output and error written to
/// `output` + ".out" and ".err". A child still running when dropped is killed.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                 const std::filesystem::path& output)
        : output_(output) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string setting = *entry;
            bool replaced = false;
            for (const auto& mine : extra)
                replaced = replaced || setting.substr(0, setting.find('=') + 1) ==
                                           mine.substr(0, mine.find('=') + 1);
            if (!replaced)
                environment.push_back(setting);
        }
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& setting : environment)
            envp.push_back(setting.data());
        envp.push_back(nullptr);

        const std::string out = output.string() + ".out";
        const std::string err = output.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned =
            posix_spawn(&pid_, args.front(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv.front());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// Waits until the child ends and returns its wait status.
    int wait() {
        const int status = wait_for(0);
        pid_ = 0;
        return status;
    }

    /// Waits until the child stops (SIGSTOP) or ends and returns its wait status.
    int wait_stopped() {
        const int status = wait_for(WUNTRACED);
        if (!WIFSTOPPED(status))
            pid_ = 0;
        return status;
    }

    /// True while the child has neither ended nor been waited for.
    [[nodiscard]] bool running() const {
        siginfo_t info{};
        return pid_ > 0 &&
               ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    /// What the child wrote to its standard output and standard error so far.
    [[nodiscard]] std::string output() const { return text(".out"); }
    [[nodiscard]] std::string errors() const { return text(".err"); }

  private:
    int wait_for(int options) const {
        int status = 0;
        while (::waitpid(pid_, &status, options) < 0)
            if (errno != EINTR)
                throw std::runtime_error("waitpid failed");
        return status;
    }
    [[nodiscard]] std::string text(const char* suffix) const {
        std::ifstream in(output_.string() + suffix);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::filesystem::path output_;
    pid_t pid_ = 0;
};

/// True when the kernel lists process `pid` as waiting for a lock on `file` (a blocked
/// entry of /proc/locks naming the file's inode).
inline bool waiting_for_lock(pid_t pid, const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return false;
    // Lines read "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, holder, where;
        fields >> number >> arrow >> kind >> mode >> access >> holder >> where;
        if (arrow == "->" && holder == std::to_string(pid) && where.ends_with(inode))
            return true;
    }
    return false;
}

}  // namespace kivo::test
