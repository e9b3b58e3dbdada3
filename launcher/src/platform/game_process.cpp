#include "kivo_app/platform/game_process.hpp"
#include "kivo_app/app/environment.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivo::app::platform {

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

// The processes of a game's tree, found and signalled with async-signal-safe calls only, on
// memory given to them, so that the supervisor can end its game the way `end_game` does.
struct Tree {
    pid_t* pids;  // the game first, then those below it, parents before their children
    std::size_t room;
    std::size_t count;
    char* text;  // for reading /proc
    std::size_t text_size;
};

// The most processes of a tree that are looked for, and what reading /proc takes.
constexpr std::size_t tree_room = 4096;
constexpr std::size_t tree_text = 16 * 1024;

// "/proc/<pid>/…", built without allocating.
class ProcPath {
  public:
    explicit ProcPath(pid_t pid) { add("/proc/").add(pid); }
    ProcPath& add(const char* part) {
        while (*part != '\0' && length_ + 1 < sizeof text_)
            text_[length_++] = *part++;
        text_[length_] = '\0';
        return *this;
    }
    ProcPath& add(pid_t number) {
        std::array<char, 16> digits{};
        std::size_t n = 0;
        do
            digits[n++] = static_cast<char>('0' + number % 10);
        while ((number /= 10) > 0 && n < digits.size());
        while (n > 0 && length_ + 1 < sizeof text_)
            text_[length_++] = digits[--n];
        text_[length_] = '\0';
        return *this;
    }
    [[nodiscard]] const char* c_str() const { return text_; }

  private:
    char text_[96] = {};
    std::size_t length_ = 0;
};

int open_proc(const ProcPath& path, int flags = 0) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void add_process(Tree& tree, long pid) {
    if (pid <= 0 || tree.count >= tree.room)
        return;
    for (std::size_t i = 0; i < tree.count; ++i)
        if (tree.pids[i] == pid)
            return;
    tree.pids[tree.count++] = static_cast<pid_t>(pid);
}

// Adds the children one task lists: "/proc/<pid>/task/<tid>/children", numbers and spaces.
void add_children(Tree& tree, const ProcPath& path, char* buffer, std::size_t size) {
    const int fd = open_proc(path);
    if (fd < 0)
        return;
    long number = -1;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                number = (number < 0 ? 0 : number) * 10 + (buffer[i] - '0');
                if (number > INT32_MAX)
                    number = -1;
            } else {
                add_process(tree, number);
                number = -1;
            }
        }
    }
    add_process(tree, number);
    ::close(fd);
}

// Adds the processes below each of the tree's, as /proc lists them.
void add_descendants(Tree& tree) {
    const std::size_t half = tree.text_size / 2;
    char* const entries = tree.text;
    char* const numbers = tree.text + half;
    for (std::size_t i = 0; i < tree.count; ++i) {
        const pid_t pid = tree.pids[i];
        const int tasks = open_proc(ProcPath(pid).add("/task"), O_DIRECTORY);
        if (tasks < 0)
            continue;
        ssize_t n;
        while ((n = ::getdents64(tasks, entries, half)) > 0) {
            for (ssize_t at = 0; at < n;) {
                unsigned short length = 0;
                std::memcpy(&length, entries + at + offsetof(dirent64, d_reclen), sizeof length);
                const char* name = entries + at + offsetof(dirent64, d_name);
                at += length;
                if (length == 0)
                    break;
                if (name[0] >= '0' && name[0] <= '9')
                    add_children(tree, ProcPath(pid).add("/task/").add(name).add("/children"),
                                 numbers, half);
            }
        }
        ::close(tasks);
    }
}

// Gone, or dead and waiting for its parent to reap it.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const int fd = open_proc(ProcPath(pid).add("/stat"));
    if (fd < 0)
        return true;
    // "pid (name) state …": the name is at most 16 bytes, so the state is in the first few.
    std::array<char, 128> line{};
    ssize_t n;
    do
        n = ::read(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return true;
    for (ssize_t i = n - 1; i >= 0; --i)
        if (line[static_cast<std::size_t>(i)] == ')')
            return i + 2 < n && line[static_cast<std::size_t>(i + 2)] == 'Z';
    return false;
}

bool all_gone(const Tree& tree) {
    for (std::size_t i = 0; i < tree.count; ++i)
        if (!gone(tree.pids[i]))
            return false;
    return true;
}

void signal_all(const Tree& tree, int signal) {
    ::kill(-tree.pids[0], signal);
    for (std::size_t i = 0; i < tree.count; ++i)
        if (!gone(tree.pids[i]))
            ::kill(tree.pids[i], signal);
}

std::int64_t now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits up to `limit` ms for the whole tree to be gone, calling `pause` (about 20 ms) between
// looks.
template <typename Pause>
bool wait_gone(const Tree& tree, std::int64_t limit, Pause& pause) {
    const std::int64_t until = now_ms() + limit;
    while (!all_gone(tree)) {
        if (now_ms() >= until)
            return false;
        pause();
    }
    return true;
}

// What `end_game` does, on the memory of `tree`.
template <typename Pause>
void end_tree(Tree& tree, pid_t game, std::int64_t grace, Pause pause) {
    tree.count = 0;
    if (game <= 0 || tree.room == 0 || gone(game))
        return;
    tree.pids[tree.count++] = game;
    add_descendants(tree);
    // Asked first, so that the game can save; a sandbox's init forwards nothing, so its
    // game is asked directly.
    signal_all(tree, SIGTERM);
    if (wait_gone(tree, grace, pause))
        return;
    add_descendants(tree);
    // Killing a sandbox's init ends everything in its namespace.
    signal_all(tree, SIGKILL);
    wait_gone(tree, 1000, pause);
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
    std::int64_t grace;  // ms for ending the game once the launcher is gone; -1: never
    Tree tree;           // for ending it then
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

// Moves what one read of the game's output gives into the log; false at its end.
bool drain(const Prepared& p, std::uint64_t& size) {
    const ssize_t n = ::read(p.output[0], p.chunk, p.chunk_size);
    if (n > 0) {
        if (write_at(p.log, p.chunk, static_cast<std::size_t>(n), static_cast<off_t>(size)))
            size += static_cast<std::uint64_t>(n);
        if (size >= 2 * game_log_bytes)
            keep_tail(p.log, size, p.room);
        return true;
    }
    return n < 0 && errno == EINTR;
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
    // A game that ends with its launcher: the launcher's end of the report pipe closes when
    // it ends, however it ends, and the write end then polls as an error.
    bool watching = p.grace >= 0;
    Tree tree = p.tree;
    // While the game is being ended its output still goes to the log: it may say it saved.
    const auto pause = [&] {
        pollfd output{open ? p.output[0] : -1, POLLIN, 0};
        if (::poll(&output, 1, 20) > 0 && (output.revents & (POLLIN | POLLHUP | POLLERR)))
            open = drain(p, size);
    };
    while (open || !reaped) {
        std::array<pollfd, 3> wait{{{open ? p.output[0] : -1, POLLIN, 0},
                                    {reaped ? -1 : pidfd, POLLIN, 0},
                                    {watching ? p.report : -1, 0, 0}}};
        // Without a pidfd the game's end is looked for a few times a second.
        const int ready = ::poll(wait.data(), wait.size(), pidfd < 0 && !reaped ? 250 : -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (open && (wait[0].revents & (POLLIN | POLLHUP | POLLERR)))
            open = drain(p, size);
        if (watching && (wait[2].revents & (POLLERR | POLLHUP))) {
            watching = false;
            end_tree(tree, game, p.grace, pause);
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
                watching = false;
            } else if (done < 0 && errno != EINTR) {
                reaped = true;
                ::close(p.report);
                watching = false;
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

void end_game(pid_t game, std::chrono::milliseconds grace) {
    std::vector<pid_t> pids(tree_room);
    std::vector<char> text(tree_text);
    Tree tree{pids.data(), pids.size(), 0, text.data(), text.size()};
    end_tree(tree, game, grace.count(), [] { ::poll(nullptr, 0, 20); });
}

Result<StartedGame> start_game(const GameStart& start,
                               std::optional<std::chrono::milliseconds> ends_with_launcher) {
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
    std::vector<pid_t> tree(ends_with_launcher ? tree_room : 0);
    std::vector<char> tree_text_room(ends_with_launcher ? tree_text : 0);
    std::array<int, max_inherited> inherited{};
    std::copy(start.inherited.begin(), start.inherited.end(), inherited.begin());
    const Prepared prepared{
        program.c_str(),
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
        chunk,
        ends_with_launcher ? ends_with_launcher->count() : -1,
        {tree.data(), tree.size(), 0, tree_text_room.data(), tree_text_room.size()}};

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
