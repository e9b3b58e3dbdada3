#include "kivo_app/platform/game_process.hpp"
#include "kivo_app/app/environment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kivo::app::platform {

namespace fs = std::filesystem;

namespace {

// What the supervisor says on the report pipe, each as two 32-bit numbers: a tag and a value.
enum Tag : std::int32_t { started = 1, not_started = 2, exited = 3, signalled = 4 };

// From here to the end of the supervisor, code runs in a child of a threaded process: only
// async-signal-safe calls, on memory prepared before the fork.

void report(int fd, Tag tag, std::int32_t value) {
    const std::array<std::int32_t, 2> message{tag, value};
    // At most eight bytes: one write, whole or not at all. A launcher that has quit makes it
    // fail with EPIPE, which is ignored here.
    ssize_t written;
    do
        written = ::write(fd, message.data(), sizeof message);
    while (written < 0 && errno == EINTR);
}

// Closes every descriptor from 3 up but those in `keep`.
void close_all_but(std::array<int, 4> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int fd : keep) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0u, 0);
}

bool write_at(int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
        at += written;
    }
    return true;
}

// Keeps the last `game_log_bytes` of the log: moves them to its start and cuts the rest.
// `room` holds at least that many bytes.
void keep_tail(int log, std::uint64_t& size, char* room) {
    if (size <= game_log_bytes)
        return;
    const auto from = static_cast<off_t>(size - game_log_bytes);
    std::size_t got = 0;
    while (got < game_log_bytes) {
        const ssize_t n =
            ::pread(log, room + got, game_log_bytes - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (write_at(log, room, got, 0) && ::ftruncate(log, static_cast<off_t>(got)) == 0)
        size = got;
}

struct Prepared {
    const char* program;
    const char* directory;
    char* const* argv;
    char* const* envp;
    std::array<int, max_inherited> inherited;
    std::size_t inherited_count;
    int null;
    int log;
    std::array<int, 2> output;   // the game's stdout and stderr, read by the supervisor
    std::array<int, 2> failure;  // the game's execve errno; closed by a successful exec
    int report;                  // the supervisor's write end
    char* room;                  // game_log_bytes for keeping the tail
    char* chunk;                 // one read of output
    std::size_t chunk_size;
};

[[noreturn]] void run_game(const Prepared& p) {
    // A session and process group of its own: the launcher's terminal and signals to its
    // group do not reach the game.
    ::setsid();
    ::dup2(p.null, 0);
    ::dup2(p.output[1], 1);
    ::dup2(p.output[1], 2);
    // Nothing of the launcher's (the library lock, sockets, pipes) goes to the game.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // Except what the program is told to read by number.
    for (std::size_t i = 0; i < p.inherited_count; ++i)
        ::fcntl(p.inherited[i], F_SETFD, 0);
    if (::chdir(p.directory) == 0)
        ::execve(p.program, p.argv, p.envp);
    const std::int32_t code = errno;
    [[maybe_unused]] auto written = ::write(p.failure[1], &code, sizeof code);
    ::_exit(127);
}

[[noreturn]] void supervise(const Prepared& p) {
    default_signals();
    ::setsid();
    const pid_t game = ::fork();
    if (game < 0) {
        report(p.report, not_started, errno);
        ::_exit(0);
    }
    if (game == 0)
        run_game(p);
    // The supervisor keeps only what it uses: no lock or socket of the launcher stays held
    // for as long as the game runs.
    ::dup2(p.null, 0);
    ::dup2(p.null, 1);
    ::dup2(p.null, 2);
    close_all_but({p.output[0], p.log, p.failure[0], p.report});
    // A launcher that has quit closes the report pipe; writing to it must not end this.
    ::signal(SIGPIPE, SIG_IGN);

    std::int32_t code = 0;
    ssize_t got;
    do
        got = ::read(p.failure[0], &code, sizeof code);
    while (got < 0 && errno == EINTR);
    ::close(p.failure[0]);
    if (got == sizeof code) {
        int status;
        while (::waitpid(game, &status, 0) < 0 && errno == EINTR) {
        }
        report(p.report, not_started, code);
        ::_exit(0);
    }
    report(p.report, started, game);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, game, 0));
    std::uint64_t size = 0;
    bool open = true;
    bool reaped = false;
    while (open || !reaped) {
        std::array<pollfd, 2> wait{
            {{open ? p.output[0] : -1, POLLIN, 0}, {reaped ? -1 : pidfd, POLLIN, 0}}};
        // Without a pidfd the game's end is looked for a few times a second.
        const int ready = ::poll(wait.data(), wait.size(), pidfd < 0 && !reaped ? 250 : -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (open && (wait[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(p.output[0], p.chunk, p.chunk_size);
            if (n > 0) {
                if (write_at(p.log, p.chunk, static_cast<std::size_t>(n), static_cast<off_t>(size)))
                    size += static_cast<std::uint64_t>(n);
                if (size >= 2 * game_log_bytes)
                    keep_tail(p.log, size, p.room);
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        }
        if (!reaped) {
            int status = 0;
            const pid_t done = ::waitpid(game, &status, open ? WNOHANG : 0);
            if (done == game) {
                reaped = true;
                if (WIFSIGNALED(status))
                    report(p.report, signalled, WTERMSIG(status));
                else
                    report(p.report, exited, WEXITSTATUS(status));
                ::close(p.report);
            } else if (done < 0 && errno != EINTR) {
                reaped = true;
                ::close(p.report);
            }
        }
    }
    keep_tail(p.log, size, p.room);
    ::_exit(0);
}

}  // namespace

void default_signals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

Result<std::array<int, 2>> make_pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return std::unexpected(Error::last_os_error());
    return ends;
}

// Reads one report: false at the end of the pipe.
bool read_report(int fd, std::array<std::int32_t, 2>& message) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(message.data());
    while (got < sizeof message) {
        const ssize_t n = ::read(fd, bytes + got, sizeof message - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void reap(pid_t& child) {
    if (child <= 0)
        return;
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
}

}  // namespace

StartedGame::~StartedGame() {
    // A supervisor not yet waited for is reaped if it is done; otherwise it is left to end
    // on its own, reparented when this process ends.
    if (supervisor_ > 0) {
        int status;
        ::waitpid(supervisor_, &status, WNOHANG);
    }
}

std::optional<GameExit> StartedGame::wait() {
    std::array<std::int32_t, 2> message{};
    std::optional<GameExit> out;
    if (report_.get() >= 0 && read_report(report_.get(), message)) {
        if (message[0] == signalled)
            out = GameExit{true, message[1]};
        else if (message[0] == exited)
            out = GameExit{false, message[1]};
    }
    report_.reset();
    reap(supervisor_);
    return out;
}

namespace {

// The processes below `pid`, parents before their children, as /proc lists them.
void add_descendants(pid_t pid, std::vector<pid_t>& out) {
    std::error_code code;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, code)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child)
            if (child > 0 && std::find(out.begin(), out.end(), child) == out.end() &&
                out.size() < 4096) {
                out.push_back(child);
                add_descendants(child, out);
            }
    }
}

// Gone, or dead and waiting for its parent to reap it.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(in, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool all_gone(const std::vector<pid_t>& processes) {
    return std::all_of(processes.begin(), processes.end(), gone);
}

void signal_all(pid_t game, const std::vector<pid_t>& processes, int signal) {
    ::kill(-game, signal);
    for (const pid_t pid : processes)
        if (!gone(pid))
            ::kill(pid, signal);
}

bool wait_gone(const std::vector<pid_t>& processes, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!all_gone(processes)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ::usleep(20'000);
    }
    return true;
}

}  // namespace

void end_game(pid_t game, std::chrono::milliseconds grace) {
    if (game <= 0 || gone(game))
        return;
    std::vector<pid_t> processes{game};
    add_descendants(game, processes);
    // Asked first, so that the game can save; a sandbox's init forwards nothing, so its
    // game is asked directly.
    signal_all(game, processes, SIGTERM);
    if (wait_gone(processes, grace))
        return;
    add_descendants(game, processes);
    // Killing a sandbox's init ends everything in its namespace.
    signal_all(game, processes, SIGKILL);
    wait_gone(processes, std::chrono::seconds(1));
}

Result<StartedGame> start_game(const GameStart& start) {
    KIVO_TRY(sys::create_directories(start.log.parent_path(), 0700));
    // Made anew for each run and readable by the player alone: a game's output may say more
    // than it should.
    auto log = KIVO_TRY(sys::open(start.log, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    auto null = KIVO_TRY(sys::open("/dev/null", O_RDWR));
    const auto output = KIVO_TRY(make_pipe());
    sys::Fd output_read(output[0]), output_write(output[1]);
    const auto failure = KIVO_TRY(make_pipe());
    sys::Fd failure_read(failure[0]), failure_write(failure[1]);
    const auto reports = KIVO_TRY(make_pipe());
    sys::Fd report_read(reports[0]), report_write(reports[1]);

    // Everything the children use is made before the fork.
    const std::string program = start.program.string();
    const std::string directory = start.directory.string();
    if (start.inherited.size() > max_inherited)
        return std::unexpected(Error::invalid("Too many descriptors for a game to inherit"));
    std::vector<char*> argv;
    if (start.arguments.empty())
        argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : start.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto environment = start.environment ? *start.environment : child_environment();
    std::vector<char*> envp;
    for (const auto& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    constexpr std::size_t chunk = 64 * 1024;
    std::vector<char> room(game_log_bytes + chunk);
    std::array<int, max_inherited> inherited{};
    std::copy(start.inherited.begin(), start.inherited.end(), inherited.begin());
    const Prepared prepared{program.c_str(),
                            directory.c_str(),
                            argv.data(),
                            envp.data(),
                            inherited,
                            start.inherited.size(),
                            null.get(),
                            log.get(),
                            output,
                            failure,
                            report_write.get(),
                            room.data(),
                            room.data() + game_log_bytes,
                            chunk};

    pid_t supervisor = ::fork();
    if (supervisor < 0)
        return std::unexpected(Error::last_os_error());
    if (supervisor == 0)
        supervise(prepared);
    output_read.reset();
    output_write.reset();
    failure_read.reset();
    failure_write.reset();
    report_write.reset();

    std::array<std::int32_t, 2> message{};
    if (!read_report(report_read.get(), message) || message[0] != started) {
        reap(supervisor);
        if (message[0] == not_started && message[1] != 0)
            return std::unexpected(Error::io(message[1]));
        return std::unexpected(Error::invalid("The game could not be started"));
    }
    return StartedGame(message[1], supervisor, std::move(report_read));
}

}  // namespace kivo::app::platform
