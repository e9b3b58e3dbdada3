#include "kivo_app/developer/build_runner.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_client/environment.hpp"

#include "kivo/checks.hpp"
#include "kivo/error.hpp"
#include "kivo/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kivo::app {

namespace {

using Clock = std::chrono::steady_clock;

// One build from its start until its action returns.
struct Run {
    pid_t group;
    // When SIGTERM went to the group: SIGKILL follows at this time.
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
};

}  // namespace

struct BuildSlot::Inner {
    std::mutex mutex;
    // The build whose program has not been reaped yet.
    Run* running = nullptr;
    // Every build whose action has not returned, the draining ones too.
    std::set<Run*> live;
};

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every slot of the process, so the exit path can stop what runs.
std::mutex slots_mutex;
std::set<BuildSlot::Inner*>& slots() {
    static std::set<BuildSlot::Inner*> all;
    return all;
}

constexpr auto poll_interval = 60ms;
// How long the output may take to drain once the program has ended.
constexpr auto drain_grace = 1s;
// Between SIGTERM and SIGKILL.
constexpr auto kill_grace = 2s;
constexpr auto group_poll = 20ms;
constexpr std::size_t read_buffer = 8192;
// The longest line an event carries, in bytes; longer ones are cut and marked.
constexpr std::size_t line_cap = 64 * 1024;
constexpr std::string_view cut_marker = "\u2026 (line cut)";
// What a stopped forwarder still reads without waiting, so a process that escaped the
// group and keeps writing cannot hold it.
constexpr std::size_t last_read_cap = 1 << 20;
constexpr const char* passed_variables[] = {"HOME", "TMPDIR", "LANG", "USER", "PATH"};
// The per-user tool folder of a compiled-language toolchain, last on the build's PATH.
constexpr std::string_view toolchain_bin = "/.nimble/bin";

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The build's whole environment: the five variables where set, PATH extended.
Outcome<std::vector<std::string>> build_environment() {
    std::string path;
    if (auto own = environment_text("PATH"))
        path = std::move(*own);
    path += ":/opt/homebrew/bin:/usr/local/bin:";
    path += KIVO_TRY(environment_text("HOME"));
    path += toolchain_bin;
    std::vector<std::string> environment;
    for (const char* name : passed_variables) {
        if (std::string_view(name) == "PATH")
            environment.push_back("PATH=" + path);
        else if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// A name without "/" is looked up on the build's own PATH, and only there: a file of that
// name in the project folder is not run by accident. Anything else is used as given
// (relative to the project folder, where the program starts). A program that is not there
// is named, since "No such file or directory" alone does not say which file.
Outcome<std::string> resolve(const Recipe& recipe, const std::vector<std::string>& environment) {
    const std::string& executable = recipe.executable;
    const auto missing = [&] {
        return fail("Build program not found: " + executable, FailureKind::invalid_input);
    };
    if (executable.find('/') != std::string::npos) {
        const auto where = std::filesystem::path(recipe.directory) / executable;
        if (::access(where.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return missing();
        return executable;
    }
    std::string_view path;
    for (const auto& setting : environment)
        if (setting.starts_with("PATH="))
            path = std::string_view(setting).substr(5);
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(':', start), path.size());
        const auto folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        const std::string candidate = std::string(folder) + "/" + executable;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return missing();
}

Outcome<std::pair<sys::Fd, sys::Fd>> make_pipe(int flags) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | flags) != 0)
        return std::unexpected(Failure(Error::last_os_error()));
    return std::pair{sys::Fd(ends[0]), sys::Fd(ends[1])};
}

struct Spawned {
    pid_t pid;
    sys::Fd out, err;
};

Outcome<Spawned> spawn(const std::string& program, const Recipe& recipe,
                       const std::vector<std::string>& environment) {
    auto [out_read, out_write] = KIVO_TRY(make_pipe(0));
    auto [err_read, err_write] = KIVO_TRY(make_pipe(0));

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : recipe.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, recipe.directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Leader of a new group, so cancelling ends everything the build starts in it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    const int code =
        ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return std::unexpected(Failure(Error::io(code)));
    return Spawned{pid, std::move(out_read), std::move(err_read)};
}

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, the way browsers and
// most decoders repair UTF-8.
std::string utf8_repaired(std::string_view bytes) {
    constexpr std::string_view replacement = "\uFFFD";
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++at;
            continue;
        }
        // How many continuation bytes follow, and the range the first one must fall in.
        int follow = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            follow = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            follow = 2, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            follow = 3, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        std::size_t next = at + 1;
        int got = 0;
        for (; got < follow && next < bytes.size(); ++got, ++next) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            if (byte < low || byte > high)
                break;
            low = 0x80, high = 0xBF;
        }
        if (follow > 0 && got == follow)
            text.append(bytes.substr(at, next - at));
        else
            text += replacement;
        at = next;
    }
    return text;
}

// The whole output of one build, every line as it was forwarded, in a file beside the
// page's bounded tail. Both streams write to it, so it takes a lock. It is kept in segments:
// when one reaches `build_log_segment_bytes` it becomes "<name>.log.1" (replacing an older
// one) and a fresh file follows, so a flooding build costs at most two segments of disk. A
// write that fails (a full disk) ends the file's lines, never the build or its events.
class LogFile {
  public:
    explicit LogFile(std::filesystem::path path, sys::Fd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    // Appends whole lines, each with its line end.
    void write(std::string_view text) {
        std::lock_guard lock(mutex_);
        if (!fd_)
            return;
        if (written_ > 0 && written_ + text.size() > build_log_segment_bytes)
            rotate();
        if (!fd_ || !sys::write_all(fd_, text))
            return fd_.reset();
        written_ += text.size();
    }

  private:
    void rotate() {
        auto older = path_;
        older += ".1";
        auto fresh = sys::open(path_.string() + ".next",
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (!fresh || !sys::rename(path_, older) || !sys::rename(path_.string() + ".next", path_)) {
            std::error_code ignored;
            std::filesystem::remove(path_.string() + ".next", ignored);
            fd_.reset();
            return;
        }
        fd_ = std::move(*fresh);
        const std::string note = "\u2026 earlier output is in " + older.filename().string() + "\n";
        written_ = note.size();
        if (!sys::write_all(fd_, note))
            fd_.reset();
    }

    std::filesystem::path path_;
    std::mutex mutex_;
    sys::Fd fd_;
    std::uint64_t written_ = 0;
};

// Opens (and empties) the file of a build's whole output, making its folder.
Outcome<sys::Fd> open_log_file(const std::filesystem::path& path) {
    KIVO_TRY(sys::create_directories(path.parent_path(), 0700));
    auto fd =
        KIVO_TRY(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::filesystem::path older = path;
    older += ".1";
    std::error_code ignored;
    std::filesystem::remove(older, ignored);
    return fd;
}

// The length of `line` and its line end in the page's units (UTF-16 code units): a byte
// that continues a character adds none, a four-byte character two.
std::size_t page_length(std::string_view line) {
    std::size_t units = 1;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Cuts one stream into lines: terminators dropped, bytes that are not UTF-8 replaced, a line
// longer than the cap cut and marked and the rest of it dropped as it arrives, so a line of
// any length costs at most the cap. Lines gather into one "build-log" event until `flush`,
// so a chatty build sends a few events a frame rather than one per line; for a sink that
// keeps a tail, a gathering keeps only the lines of that tail, so a flood costs the page no
// more than what it shows.
class Lines {
  public:
    Lines(const char* stream, EventSink& events, LogFile* file)
        : stream_(stream), events_(events), file_(file), tail_(events.build_log_tail()) {
        pending_.reserve(kept);
    }

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const bool ends = end != std::string_view::npos;
            const auto piece = bytes.substr(0, end);
            if (!skipping_) {
                const auto room = kept - pending_.size();
                if (piece.size() > room) {
                    pending_.append(piece.substr(0, room));
                    emit();
                    skipping_ = true;
                } else {
                    pending_.append(piece);
                    if (ends)
                        emit();
                }
            }
            if (!ends)
                return;
            skipping_ = false;
            bytes.remove_prefix(end + 1);
        }
    }

    // End of the stream: a last line without a terminator is a line too.
    void finish() {
        if (!skipping_ && !pending_.empty())
            emit();
        flush();
    }

    [[nodiscard]] bool gathering() const { return !batch_.empty() || skipped_ != 0; }
    [[nodiscard]] Clock::time_point since() const { return since_; }
    // Time to send what has gathered: it has waited long enough, or (for a sink that takes
    // every line) it is large enough.
    [[nodiscard]] bool due() const {
        return gathering() && ((!tail_ && batch_size_ >= build_log_batch_bytes) ||
                               Clock::now() - since_ >= build_log_batch_wait);
    }

    // Sends the lines gathered so far as one event.
    void flush() {
        write_file();
        if (!gathering())
            return;
        // Delivery is best effort; a sink that fails must not stop the reading, or the
        // program would write into a closed pipe.
        try {
            json lines = json::array();
            for (auto& line : batch_)
                lines.push_back(std::move(line));
            events_.emit(
                "build-log",
                json{{"lines", std::move(lines)}, {"stream", stream_}, {"skipped", skipped_}});
        } catch (const std::exception&) {
        }
        batch_.clear();
        batch_size_ = 0;
        skipped_ = 0;
    }

  private:
    // Enough raw bytes that the first `line_cap` bytes of text come from whole characters:
    // a character begun before the cap ends at most three bytes after it.
    static constexpr std::size_t kept = line_cap + 3;

    void emit() {
        std::string_view raw = pending_;
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        std::string line = utf8_repaired(raw);
        pending_.clear();
        if (line.size() > line_cap) {
            auto end = line_cap;
            while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
                --end;
            line.resize(end);
            line += cut_marker;
        }
        // The file has every line, in the order the stream wrote them.
        if (file_ != nullptr) {
            written_ += line;
            written_ += '\n';
            if (written_.size() >= build_log_batch_bytes)
                write_file();
        }
        if (!gathering())
            since_ = Clock::now();
        batch_size_ += tail_ ? page_length(line) : line.size() + 1;
        batch_.push_back(std::move(line));
        // Lines the tail no longer needs are only counted.
        while (tail_ && batch_.size() > 1 && batch_size_ - page_length(batch_.front()) >= *tail_) {
            batch_size_ -= page_length(batch_.front());
            batch_.pop_front();
            ++skipped_;
        }
    }

    void write_file() {
        if (file_ != nullptr && !written_.empty())
            file_->write(written_);
        written_.clear();
    }

    const char* stream_;
    EventSink& events_;
    LogFile* file_;
    // Lines on their way to the file.
    std::string written_;
    const std::optional<std::size_t> tail_;
    std::string pending_;
    bool skipping_ = false;
    std::deque<std::string> batch_;
    // Bytes of the gathered lines with their line ends, or their page length for a tail.
    std::size_t batch_size_ = 0;
    std::uint64_t skipped_ = 0;
    Clock::time_point since_{};
};

// The two forwarding threads of one build. Each reads its pipe until end of file or a read
// error, or until `stop`, after which it reads only what is there without waiting.
class Forwarding {
  public:
    Forwarding(sys::Fd out, sys::Fd err, sys::Fd stop_read, sys::Fd stop_write, EventSink& events,
               LogFile* file)
        : stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)), file_(file) {
        out_ = std::thread(&Forwarding::forward, this, std::move(out), "stdout", std::ref(events));
        try {
            err_ =
                std::thread(&Forwarding::forward, this, std::move(err), "stderr", std::ref(events));
        } catch (...) {
            stop();
            throw;
        }
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    ~Forwarding() { stop(); }

    // Waits until both streams have ended or `limit` has passed.
    void wait_drained(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        finished_.wait_for(lock, limit, [&] { return done_ == 2; });
    }

    // Stops both threads and joins them; nothing is emitted after this returns.
    void stop() {
        stop_write_.reset();
        if (out_.joinable())
            out_.join();
        if (err_.joinable())
            err_.join();
    }

  private:
    void forward(sys::Fd pipe, const char* stream, EventSink& events) {
        Lines lines(stream, events, file_);
        char buffer[read_buffer];
        bool stopping = false;
        std::size_t after_stop = 0;
        for (;;) {
            if (!stopping) {
                // Gathered lines wait at most `build_log_batch_wait` for more to join them.
                int wait = -1;
                if (lines.gathering()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        lines.since() + build_log_batch_wait - Clock::now());
                    wait =
                        static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
                }
                pollfd watched[] = {{pipe.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
                const int ready = ::poll(watched, 2, wait);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                if (ready == 0) {
                    lines.flush();
                    continue;
                }
                if (watched[1].revents != 0) {
                    stopping = true;
                    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
                }
            }
            const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            if (lines.due())
                lines.flush();
            if (stopping && (after_stop += static_cast<std::size_t>(got)) >= last_read_cap)
                break;
        }
        lines.finish();
        std::lock_guard lock(mutex_);
        ++done_;
        finished_.notify_all();
    }

    sys::Fd stop_read_, stop_write_;
    LogFile* file_;
    std::mutex mutex_;
    std::condition_variable finished_;
    int done_ = 0;
    std::thread out_, err_;
};

// True while a process of `group` still runs. An orphan's zombie stays in its group until
// its new parent reaps it, which the first process of some containers never does, so on
// Linux zombies are looked past; elsewhere the group counts while it exists at all.
bool group_alive(pid_t group) {
    if (::kill(-group, 0) != 0)
        return errno == EPERM;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return true;
    bool alive = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (name) state ppid pgrp ..."; the name may hold anything, so read after the
        // last ")".
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.size() < close + 4)
            continue;
        const char state = text[close + 2];
        const char* fields = text.c_str() + close + 4;
        char* after = nullptr;
        std::strtol(fields, &after, 10);
        const long pgrp = std::strtol(after, nullptr, 10);
        if (pgrp == group && state != 'Z') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// With the slot's lock held. SIGTERM to the group now; `escalate` sends SIGKILL once the
// grace has passed.
void terminate(Run& run) {
    if (run.kill_at)
        return;
    run.kill_at = Clock::now() + kill_grace;
    ::kill(-run.group, SIGTERM);
}

// With the slot's lock held.
void escalate(Run& run) {
    if (run.kill_at && !run.killed && Clock::now() >= *run.kill_at) {
        ::kill(-run.group, SIGKILL);
        run.killed = true;
    }
}

// Ends what is left of a build's group once its program has ended, as a cancel would, and
// returns when none of it runs (or a grace after SIGKILL, for a process that cannot die).
void end_group(BuildSlot::Inner& inner, Run& run) {
    if (!group_alive(run.group))
        return;
    {
        std::lock_guard lock(inner.mutex);
        terminate(run);
    }
    while (group_alive(run.group)) {
        {
            std::lock_guard lock(inner.mutex);
            escalate(run);
            if (Clock::now() > *run.kill_at + kill_grace)
                return;
        }
        std::this_thread::sleep_for(group_poll);
    }
}

std::string status_text(int status) {
    if (WIFEXITED(status))
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal))
        text += " (SIG" + std::string(name) + ")";
    if (WCOREDUMP(status))
        text += " (core dumped)";
    return text;
}

}  // namespace

BuildSlot::BuildSlot() : inner_(std::make_unique<Inner>()) {
    static const bool hooked = (on_termination(cancel_running_builds), true);
    (void)hooked;
    std::lock_guard lock(slots_mutex);
    slots().insert(inner_.get());
}
BuildSlot::BuildSlot(BuildSlot&&) noexcept = default;
BuildSlot& BuildSlot::operator=(BuildSlot&&) noexcept = default;
BuildSlot::~BuildSlot() {
    if (!inner_)
        return;
    std::lock_guard lock(slots_mutex);
    slots().erase(inner_.get());
}

std::optional<pid_t> BuildSlot::running() const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->running == nullptr)
        return std::nullopt;
    return inner_->running->group;
}

void BuildSlot::cancel() const {
    // The slot is emptied under this lock once the program is reaped, so the group still
    // belongs to the build.
    std::lock_guard lock(inner_->mutex);
    if (inner_->running != nullptr)
        terminate(*inner_->running);
}

std::filesystem::path build_log_path(const std::filesystem::path& data_directory,
                                     std::string_view project) {
    const auto folder = data_directory / "build-logs";
    // Only a checked reference names folders; any other recipe shares one file.
    if (!project_ok(project))
        return folder / "unnamed.log";
    const auto slash = project.find('/');
    return folder / std::string(project.substr(0, slash)) /
           (std::string(project.substr(slash + 1)) + ".log");
}

Outcome<json> run_build(const BuildSlot& slot, const Recipe& recipe, EventSink& events,
                        const std::optional<std::filesystem::path>& log_file) {
    BuildSlot::Inner& inner = *slot.inner_;
    std::unique_lock lock(inner.mutex);
    if (inner.running != nullptr)
        return fail("Another build is running", FailureKind::conflict);
    if (!existing_absolute_directory(recipe.directory))
        return fail("Choose a project folder", FailureKind::invalid_input);
    if (blank(recipe.executable))
        return fail("Enter a build executable", FailureKind::invalid_input);
    const auto environment = KIVO_TRY(build_environment());
    const auto program = KIVO_TRY(resolve(recipe, environment));
    std::optional<LogFile> file;
    if (log_file)
        file.emplace(*log_file, KIVO_TRY(open_log_file(*log_file)));
    auto [stop_read, stop_write] = KIVO_TRY(make_pipe(0));
    auto child = KIVO_TRY(spawn(program, recipe, environment));
    Run run{child.pid, std::nullopt, false};
    inner.running = &run;
    inner.live.insert(&run);
    lock.unlock();

    std::optional<Forwarding> forwarding;
    try {
        forwarding.emplace(std::move(child.out), std::move(child.err), std::move(stop_read),
                           std::move(stop_write), events, file ? &*file : nullptr);
    } catch (const std::system_error& error) {
        // No thread to read its output: the build cannot go on.
        lock.lock();
        ::kill(-run.group, SIGKILL);
        ::waitpid(run.group, nullptr, 0);
        inner.running = nullptr;
        inner.live.erase(&run);
        return std::unexpected(Failure(Error::io(error.code().value())));
    }

    int status = 0;
    std::optional<Failure> failure;
    for (;;) {
        lock.lock();
        const pid_t ended = ::waitpid(run.group, &status, WNOHANG);
        const int code = errno;
        escalate(run);
        if (ended != 0) {
            inner.running = nullptr;
            lock.unlock();
            if (ended < 0)
                failure = Failure(Error::io(code));
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(poll_interval);
    }
    // What the program wrote last, or a process it left behind is still writing, gets a
    // moment to arrive; then no part of the build outlives its action.
    forwarding->wait_drained(drain_grace);
    end_group(inner, run);
    forwarding->stop();
    lock.lock();
    inner.live.erase(&run);
    lock.unlock();
    if (failure)
        return std::unexpected(std::move(*failure));
    if (status == 0)
        return "Build completed with exit status 0";
    // Ended by a cancel (or the launcher's exit), the build did not fail of itself.
    return fail("Build ended with " + status_text(status),
                run.kill_at ? FailureKind::cancelled : FailureKind::failed);
}

json cancel_build(const BuildSlot& slot) {
    slot.cancel();
    return nullptr;
}

void cancel_running_builds() {
    std::vector<pid_t> groups;
    {
        std::lock_guard lock(slots_mutex);
        for (BuildSlot::Inner* inner : slots()) {
            std::lock_guard held(inner->mutex);
            for (Run* run : inner->live) {
                terminate(*run);
                groups.push_back(run->group);
            }
        }
    }
    const auto deadline = Clock::now() + kill_grace;
    const auto any_alive = [&] {
        for (const pid_t group : groups)
            if (group_alive(group))
                return true;
        return false;
    };
    while (Clock::now() < deadline && any_alive())
        std::this_thread::sleep_for(group_poll);
    for (const pid_t group : groups)
        if (group_alive(group))
            ::kill(-group, SIGKILL);
    while (Clock::now() < deadline + kill_grace && any_alive())
        std::this_thread::sleep_for(group_poll);
}

}  // namespace kivo::app
