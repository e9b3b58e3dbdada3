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
#include <utility>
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

/// A program started as a child process, found on PATH unless `argv` names it by path.
/// Either it shares the test's standard output and error (or writes its standard output to
/// `stdout_fd`), or it reads /dev/null and writes its standard output and error to `output`
/// + ".out" and ".err" with the "NAME=value" settings of `extra` replacing inherited ones.
/// A child still running when dropped or stopped gets SIGTERM, then SIGKILL a second later.
class Child {
  public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int stdout_fd = -1) {
        start(argv, {}, {}, stdout_fd);
    }
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
          const std::filesystem::path& output)
        : output_(output) {
        start(argv, extra, output, -1);
    }
    Child(Child&& other) noexcept
        : output_(std::move(other.output_)), pid_(std::exchange(other.pid_, 0)) {}
    Child& operator=(Child&& other) noexcept {
        stop();
        output_ = std::move(other.output_);
        pid_ = std::exchange(other.pid_, 0);
        return *this;
    }
    ~Child() { stop(); }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    /// Ends the child if it still runs and reaps it.
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a stopped child acts on SIGTERM only once it runs
        for (int i = 0; i < 50 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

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

    /// What the child wrote to its standard output and standard error so far, when they go
    /// to files.
    [[nodiscard]] std::string output() const { return text(".out"); }
    [[nodiscard]] std::string errors() const { return text(".err"); }

  private:
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
               const std::filesystem::path& output, int stdout_fd) {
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
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
        }
        const int spawned =
            posix_spawnp(&pid_, args.front(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv.front());
    }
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

/// Starts `argv` as `child` with its standard output on a pipe and returns the first line it
/// prints, without the line end; nothing after it is read. The development registry prints
/// its base URL so, once it accepts connections.
inline std::string start_for_first_line(Child& child, const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    child = Child(argv, fds[1]);
    ::close(fds[1]);
    std::string line;
    for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';)
        line += c;
    ::close(fds[0]);
    return line;
}

/// How many of process `pid`'s lock requests on `file` the kernel lists as blocked (entries
/// of /proc/locks naming the file's inode). Threads of one process share its pid, so this
/// counts the threads of this process that wait for a lock on `file`.
inline int lock_waiters(pid_t pid, const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return 0;
    // Lines read "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::ifstream locks("/proc/locks");
    int waiting = 0;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, holder, where;
        fields >> number >> arrow >> kind >> mode >> access >> holder >> where;
        if (arrow == "->" && holder == std::to_string(pid) && where.ends_with(inode))
            ++waiting;
    }
    return waiting;
}

/// True when the kernel lists process `pid` as waiting for a lock on `file`.
inline bool waiting_for_lock(pid_t pid, const std::filesystem::path& file) {
    return lock_waiters(pid, file) > 0;
}

/// Waits until `count` lock requests of process `pid` (this process unless given) are
/// blocked on `file`; false when that has not happened within `limit`. A thread that starts
/// late only delays this; it never makes it true.
inline bool comes_to_wait_for_lock(const std::filesystem::path& file, int count = 1,
                                   pid_t pid = ::getpid(),
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lock_waiters(pid, file) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kivo::test
