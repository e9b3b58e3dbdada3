#include "kivo_app/platform/opener.hpp"
#include "kivo_app/app/environment.hpp"
#include "kivo_app/platform/platform.hpp"

#include "kivo/sys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app::platform {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111);
}

// The <string> after <key>CFBundleExecutable</key> of an XML property list, if any.
std::string plist_executable(const std::string& plist) {
    const std::string key = "<key>CFBundleExecutable</key>";
    auto at = plist.find(key);
    if (at == std::string::npos)
        return {};
    at = plist.find_first_not_of(" \t\r\n", at + key.size());
    const std::string open = "<string>";
    if (at == std::string::npos || plist.compare(at, open.size(), open) != 0)
        return {};
    const auto begin = at + open.size();
    const auto end = plist.find("</string>", begin);
    return end == std::string::npos ? std::string() : plist.substr(begin, end - begin);
}

}  // namespace

Result<fs::path> bundle_executable(const fs::path& bundle) {
    const fs::path macos = bundle / "Contents" / "MacOS";
    if (auto plist = sys::read_file(bundle / "Contents" / "Info.plist")) {
        const std::string name = plist_executable(*plist);
        // Only a plain name inside Contents/MacOS; anything else falls back to the search.
        if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
            executable_file(macos / name))
            return macos / name;
    }
    std::error_code code;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(macos, code); !code && it != fs::directory_iterator();
         it.increment(code))
        if (executable_file(it->path()))
            found.push_back(it->path());
    if (found.size() == 1)
        return found.front();
    return std::unexpected(Error::invalid("Missing executable inside Contents/MacOS"));
}

namespace {

// Starts `program` with `arguments` (its own name first) in `directory`, detached from the
// launcher, and answers 0, or 1 when it could not be started.
Result<int> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& directory) {
    // Everything the children need is prepared before fork: after it only async-signal-safe
    // calls are allowed in a threaded process.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto environment = child_environment();
    std::vector<char*> envp;
    for (const auto& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(Error::last_os_error());
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(Error::io(code));
    }
    if (child == 0) {
        // The game starts as any program would: no signal blocked or ignored because the
        // launcher's thread that forked had it so.
        default_signals();
        // The middle process exits at once so the game is never the launcher's child.
        ::setsid();
        const pid_t game = ::fork();
        if (game < 0) {
            const int code = errno;
            [[maybe_unused]] auto written = ::write(report[1], &code, sizeof code);
            ::_exit(127);
        }
        if (game > 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::chdir(directory.c_str()) == 0)
            ::execve(program.c_str(), argv.data(), envp.data());
        const int code = errno;
        [[maybe_unused]] auto written = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec; an errno arrives when the start failed.
    int code = 0;
    ssize_t got;
    do
        got = ::read(report[0], &code, sizeof code);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return got == sizeof code ? 1 : 0;
}

}  // namespace

Result<int> open_bundle(const fs::path& bundle) {
    auto executable = bundle_executable(bundle);
    if (!executable)
        return 1;
    const std::string program = executable->string();
    return start_detached(program, {program}, executable->parent_path().string());
}

Outcome<void> open_file(const fs::path& file) {
#ifdef __APPLE__
    const std::string tool = "open";
#else
    const std::string tool = "xdg-open";
#endif
    // Found before the fork: the child may only exec.
    std::string program;
    if (const char* path = std::getenv("PATH")) {
        const std::string_view folders = path;
        for (std::size_t start = 0; start <= folders.size() && program.empty();) {
            const auto end = std::min(folders.find(':', start), folders.size());
            const auto folder = folders.substr(start, end - start);
            start = end + 1;
            if (!folder.empty() && executable_file(fs::path(folder) / tool))
                program = (fs::path(folder) / tool).string();
        }
    }
    if (program.empty())
        return fail("No program to open files with (" + tool + ") is installed",
                    FailureKind::failed);
    if (KIVO_TRY(start_detached(program, {program, file.string()}, "/")) != 0)
        return fail("Could not start " + tool + " to open " + file.string(), FailureKind::failed);
    return {};
}

Result<int> Desktop::open_application(const fs::path& bundle) {
    return open_bundle(bundle);
}

Outcome<void> Desktop::open_file(const fs::path& file) {
    return platform::open_file(file);
}

Result<StartedGame> Desktop::start_game(const GameStart& start) {
    return platform::start_game(start);
}

}  // namespace kivo::app::platform
