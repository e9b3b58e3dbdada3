#pragma once

#include "kivo_app/events.hpp"
#include "kivo_app/game_process.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

/// Emits "running" now and, from a thread of its own, "exited" when the game has ended. The
/// sink must outlive the game (the window's does: it lives until the process ends).
void watch_game(platform::StartedGame game, PlayedGame played, EventSink& events);

}  // namespace kivo::app
