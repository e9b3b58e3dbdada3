#pragma once

#include "kivo_app/app/events.hpp"
#include "kivo_app/platform/game_process.hpp"
#include "kivo_app/store/play_time.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What the launcher keeps of a Linux game it started: the log of its last run and the
// "game-state" events that tell the page it runs and how it ended.
namespace kivo::app {

/// The most of a log that `read_game_log` hands the page: its last bytes.
inline constexpr std::uint64_t game_log_shown_bytes = 64 * 1024;

/// A game ending within this long of its start "quit at once": the page then says so with
/// its status and offers the log.
inline constexpr std::chrono::seconds quit_at_once{5};

/// The log of a game's last run: "logs/<namespace>/<name>.log" in the data directory.
/// `project` must be a checked project reference.
[[nodiscard]] std::filesystem::path game_log_path(const std::filesystem::path& data_directory,
                                                  std::string_view project);

/// The `game_log` action: {"log": path, "text": the last `game_log_shown_bytes` of it (bytes
/// that are not UTF-8 as U+FFFD), "truncated": whether there was more}. Fails with "Expected
/// namespace/project" and, when the game has not been started, "No log of this game yet".
[[nodiscard]] Outcome<nlohmann::json> read_game_log(const std::filesystem::path& data_directory,
                                                    std::string_view project);

/// What the events of one started game name.
struct PlayedGame {
    std::string project;
    std::optional<std::string> version;
    std::filesystem::path log;
    pid_t pid = -1;
};

/// The payload of "game-state": {"project", "version", "pid", "log", "state": "running"};
/// once it has ended "state": "exited" with "status" (or null), "signal" (or null), "seconds"
/// it ran, and "at_once" when that was less than `quit_at_once`.
[[nodiscard]] nlohmann::json game_state(const PlayedGame& game,
                                        const std::optional<platform::GameExit>& exit,
                                        std::optional<std::chrono::steady_clock::duration> ran);

/// The clocks of the play-time count and how often a running game's time is written; tests
/// replace them to make a clock go back or a launcher die between writes.
struct PlayClocks {
    /// Measures the time played: only ever differences of it count.
    std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
    /// Dates the last play.
    std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
    /// A launcher killed outright loses at most this much of a running game's time.
    std::chrono::steady_clock::duration checkpoint = std::chrono::minutes(1);
};

/// The count of one play of a game into its `play_time` record. Each `count` adds the whole
/// seconds since the one before (a clock that went back adds none and counting goes on from
/// there) and dates the last play now; `end` adds the rest, rounded to the nearest second,
/// and later calls add nothing and answer the figures of the last write. Safe from any thread; each
/// write opens the record store of the data directory itself.
class PlaySession {
  public:
    /// Starts counting from now and makes now the game's last played time.
    PlaySession(std::filesystem::path data_directory, std::string project, PlayClocks clocks);
    PlaySession(const PlaySession&) = delete;
    PlaySession& operator=(const PlaySession&) = delete;

    /// The game's figures after the write; a store that cannot be written fails and the time
    /// stays to be counted by the next call.
    Outcome<PlayTime> count();
    Outcome<PlayTime> end();
    /// Waits up to `limit` for `end`; true once it has been called.
    bool wait_for_end(std::chrono::steady_clock::duration limit);

  private:
    Outcome<PlayTime> add(bool ending);

    std::filesystem::path data_directory_;
    std::string project_;
    PlayClocks clocks_;
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    std::chrono::steady_clock::time_point counted_until_;
    bool ended_ = false;
    PlayTime last_;
};

/// Emits "running" now and, from a thread of its own, "exited" when the game has ended. The
/// sink must outlive the game (the window's does: it lives until the process ends). The play
/// is counted into the game's `play_time` record in `data_directory` (a `PlaySession`):
/// every `clocks.checkpoint` while it runs, when it ends (before "exited", which then also
/// carries the totals as "play_seconds" and "last_played"), and, when the launcher ends
/// first, up to then by a termination hook.
void watch_game(platform::StartedGame game, PlayedGame played, EventSink& events,
                const std::filesystem::path& data_directory, PlayClocks clocks = {});

/// Blocks until every game `watch_game` watches has ended and its "exited" was sent: what a
/// front end that waits for its game (and then ends) calls, so the play is counted whole.
void wait_for_watched_games();

}  // namespace kivo::app
