#include "kivo_app/build_runner.hpp"
#include "kivo_app/environment.hpp"

#include "kivo/checks.hpp"
#include "kivo/error.hpp"
#include "kivo/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo::app {

struct BuildSlot::Inner {
    std::mutex mutex;
    std::optional<pid_t> pid;
};

namespace {

using nlohmann::json;

// Every slot of the process, so the exit path can stop what runs.
std::mutex slots_mutex;
std::set<BuildSlot::Inner*>& slots() {
    static std::set<BuildSlot::Inner*> all;
    return all;
}

constexpr std::chrono::milliseconds poll_interval{60};
constexpr std::size_t read_buffer = 8192;
constexpr const char* passed_variables[] = {"HOME", "TMPDIR", "LANG", "USER", "PATH"};
// The per-user tool folder of a compiled-language toolchain, last on the build's PATH.
constexpr std::string_view toolchain_bin = "/.nimble/bin";

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool project_folder(const std::string& directory) {
    struct stat info {};
    return std::filesystem::path(directory).is_absolute() &&
           ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
// (relative to the project folder, where the program starts).
Outcome<std::string> resolve(const std::string& executable,
                             const std::vector<std::string>& environment) {
    if (executable.find('/') != std::string::npos)
        return executable;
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
    return std::unexpected(Failure(Error::io(ENOENT)));
}

struct Spawned {
    pid_t pid;
    sys::Fd out, err;
};

Outcome<Spawned> spawn(const Recipe& recipe, const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(Failure(Error::last_os_error()));
    sys::Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return std::unexpected(Failure(Error::last_os_error()));
    sys::Fd err_read(err[0]), err_write(err[1]);

    const std::string program = KIVO_TRY(resolve(recipe.executable, environment));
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
    // Leader of a new group, so cancelling kills everything the build starts in it.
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

// Forwards one pipe line by line until end of file, a read error or text that is not
// UTF-8; closing the pipe then makes the program's further writes to it fail.
void forward(sys::Fd pipe, const char* stream, EventSink& events) {
    std::string pending;
    char buffer[read_buffer];
    auto emit = [&](std::string_view line) {
        if (!utf8_ok(line))
            return false;
        events.emit("build-log", json{{"line", line}, {"stream", stream}});
        return true;
    };
    for (;;) {
        const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, end - start);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (!emit(line))
                return;
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty())
        emit(pending);
}

// Called with the slot's lock held: the slot is cleared under this lock once the leader is
// reaped, so the group still belongs to the build. A failed kill changes nothing for the
// caller, so its result is not looked at.
void kill_build(const BuildSlot::Inner& inner) {
    if (inner.pid)
        ::kill(-*inner.pid, SIGKILL);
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
    return inner_->pid;
}

void BuildSlot::cancel() const {
    std::lock_guard lock(inner_->mutex);
    kill_build(*inner_);
}

Outcome<json> run_build(const BuildSlot& slot, const Recipe& recipe, EventSink& events) {
    BuildSlot::Inner& inner = *slot.inner_;
    std::unique_lock lock(inner.mutex);
    if (inner.pid)
        return fail("Another build is running");
    if (!project_folder(recipe.directory))
        return fail("Choose a project folder");
    if (blank(recipe.executable))
        return fail("Enter a build executable");
    const auto environment = KIVO_TRY(build_environment());
    auto child = KIVO_TRY(spawn(recipe, environment));
    inner.pid = child.pid;
    lock.unlock();

    std::thread out(forward, std::move(child.out), "stdout", std::ref(events));
    std::thread err(forward, std::move(child.err), "stderr", std::ref(events));
    int status = 0;
    for (;;) {
        lock.lock();
        const pid_t ended = ::waitpid(child.pid, &status, WNOHANG);
        if (ended != 0) {
            const int code = errno;
            inner.pid.reset();
            lock.unlock();
            if (ended < 0) {
                // Nothing more can be learnt about this build; its forwarders end with it.
                out.detach();
                err.detach();
                return std::unexpected(Failure(Error::io(code)));
            }
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(poll_interval);
    }
    // A background process that keeps the pipes open keeps the build open too.
    out.join();
    err.join();
    if (status == 0)
        return "Build completed with exit status 0";
    return fail("Build ended with " + status_text(status));
}

json cancel_build(const BuildSlot& slot) {
    slot.cancel();
    return nullptr;
}

void cancel_running_builds() {
    std::lock_guard lock(slots_mutex);
    for (BuildSlot::Inner* inner : slots()) {
        std::lock_guard held(inner->mutex);
        kill_build(*inner);
    }
}

}  // namespace kivo::app
