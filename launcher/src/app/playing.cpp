#include "kivo_app/playing.hpp"

#include "kivo/checks.hpp"
#include "kivo/sys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kivo::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `bytes` with each byte that does not begin a well-formed character replaced by U+FFFD.
std::string as_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto lead = static_cast<unsigned char>(bytes.front());
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        if (length != 0 && length <= bytes.size() && utf8_ok(bytes.substr(0, length))) {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

fs::path game_log_path(const fs::path& data_directory, std::string_view project) {
    const auto slash = project.find('/');
    return data_directory / "logs" / std::string(project.substr(0, slash)) /
           (std::string(project.substr(slash + 1)) + ".log");
}

Outcome<json> read_game_log(const fs::path& data_directory, std::string_view project) {
    if (!project_ok(project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    const fs::path path = game_log_path(data_directory, project);
    auto fd = sys::open(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        if (fd.error().os_code() == ENOENT)
            return fail("No log of this game yet", FailureKind::not_found);
        return std::unexpected(Failure(fd.error()));
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0)
        return std::unexpected(Failure(Error::last_os_error()));
    // A log that grows while it is read shows what it held when it was measured.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t from = size > game_log_shown_bytes ? size - game_log_shown_bytes : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd->get(), tail.data() + got, tail.size() - got,
                                  static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(Failure(Error::last_os_error()));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    return json{{"log", path.string()}, {"text", as_utf8(tail)}, {"truncated", from > 0}};
}

json game_state(const PlayedGame& game, const std::optional<platform::GameExit>& exit,
                std::optional<std::chrono::steady_clock::duration> ran) {
    json out{{"project", game.project},
             {"version", game.version ? json(*game.version) : json(nullptr)},
             {"pid", game.pid},
             {"log", game.log.string()},
             {"state", ran ? "exited" : "running"}};
    if (!ran)
        return out;
    out["status"] = exit && !exit->signalled ? json(exit->value) : json(nullptr);
    out["signal"] = exit && exit->signalled ? json(exit->value) : json(nullptr);
    out["seconds"] = std::chrono::duration<double>(*ran).count();
    out["at_once"] = *ran < quit_at_once;
    return out;
}

void watch_game(platform::StartedGame game, PlayedGame played, EventSink& events) {
    const auto started = std::chrono::steady_clock::now();
    events.emit("game-state", game_state(played, std::nullopt, std::nullopt));
    std::thread([game = std::move(game), played = std::move(played), &events, started]() mutable {
        const auto exit = game.wait();
        events.emit("game-state",
                    game_state(played, exit, std::chrono::steady_clock::now() - started));
    }).detach();
}

}  // namespace kivo::app
