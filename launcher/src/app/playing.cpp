#include "kivo_app/app/playing.hpp"

#include "kivo/checks.hpp"
#include "kivo/sys.hpp"
#include "kivo_app/app/termination.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

PlaySession::PlaySession(fs::path data_directory, std::string project, PlayClocks clocks)
    : data_directory_(std::move(data_directory)), project_(std::move(project)),
      clocks_(std::move(clocks)), counted_until_(clocks_.steady()) {
    // A record that cannot be written now is dated by the next count.
    (void)count();
}

Outcome<PlayTime> PlaySession::count() {
    return add(false);
}

Outcome<PlayTime> PlaySession::end() {
    return add(true);
}

bool PlaySession::wait_for_end(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return ended_signal_.wait_for(lock, limit, [&] { return ended_; });
}

Outcome<PlayTime> PlaySession::add(bool ending) {
    std::lock_guard lock(mutex_);
    if (ended_)
        return last_;
    // Ended whatever the store makes of the last write: nothing counts a play after its end.
    struct Ending {
        PlaySession& session;
        bool ending;
        ~Ending() {
            if (ending) {
                session.ended_ = true;
                session.ended_signal_.notify_all();
            }
        }
    } marker{*this, ending};
    const auto now = clocks_.steady();
    // A clock that went back: nothing is added and the count goes on from its new reading.
    if (now < counted_until_)
        counted_until_ = now;
    const auto ran = now - counted_until_;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(ran);
    if (ending && ran - whole >= std::chrono::milliseconds(500))
        whole += std::chrono::seconds(1);
    auto store = KIVO_TRY(RecordStore::open(data_directory_));
    auto figures = KIVO_TRY(add_play_time(store, project_, whole.count(), clocks_.wall()));
    // The part of a second left over is counted by the next call.
    counted_until_ = ending ? now : counted_until_ + std::chrono::seconds(whole);
    last_ = figures;
    return figures;
}

namespace {

// The plays being counted, which a termination hook counts up to the end of the launcher.
// Never destroyed: a hook may run while `exit` runs static destructors.
struct Watches {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<PlaySession>> running;
};

Watches& watches() {
    static Watches* all = new Watches;
    return *all;
}

void count_running_games() {
    std::vector<std::shared_ptr<PlaySession>> running;
    {
        std::lock_guard lock(watches().mutex);
        running = watches().running;
    }
    for (const auto& session : running)
        (void)session->end();
}

void report_uncounted(std::string_view project, const Failure& failure) {
    std::cerr << "Play time of " << project << " not counted: " << failure.render() << '\n';
}

}  // namespace

void watch_game(platform::StartedGame game, PlayedGame played, EventSink& events,
                const fs::path& data_directory, PlayClocks clocks) {
    static const bool hooked = (on_termination(count_running_games), true);
    (void)hooked;
    const auto started = std::chrono::steady_clock::now();
    const auto checkpoint = clocks.checkpoint;
    auto session = std::make_shared<PlaySession>(data_directory, played.project, std::move(clocks));
    {
        std::lock_guard lock(watches().mutex);
        watches().running.push_back(session);
    }
    events.emit("game-state", game_state(played, std::nullopt, std::nullopt));
    // Written as it goes, so a launcher killed outright loses one interval at most.
    std::thread([session, checkpoint, project = played.project] {
        while (!session->wait_for_end(checkpoint))
            if (auto counted = session->count(); !counted)
                report_uncounted(project, counted.error());
    }).detach();
    std::thread([game = std::move(game), played = std::move(played), &events, started,
                 session]() mutable {
        const auto exit = game.wait();
        const auto ran = std::chrono::steady_clock::now() - started;
        auto payload = game_state(played, exit, ran);
        // Counted before "exited" is sent, so that a Library redrawn on it shows the play.
        if (auto figures = session->end())
            add_play_members(payload, *figures);
        else
            report_uncounted(played.project, figures.error());
        events.emit("game-state", payload);
        std::lock_guard lock(watches().mutex);
        std::erase(watches().running, session);
        watches().changed.notify_all();
    }).detach();
}

void wait_for_watched_games() {
    std::unique_lock lock(watches().mutex);
    watches().changed.wait(lock, [] { return watches().running.empty(); });
}

}  // namespace kivo::app
