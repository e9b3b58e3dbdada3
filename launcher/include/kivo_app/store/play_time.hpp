#pragma once

#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::app {

/// The record kind of each game's play time, one record per project reference:
/// {"seconds": whole seconds played, "last_played": Unix time in seconds}.
inline constexpr std::string_view play_time_kind = "play_time";

/// How long a game has been played and when it was last.
struct PlayTime {
    std::int64_t seconds = 0;
    /// Unix time in seconds; nothing when the game was never played.
    std::optional<std::int64_t> last_played;

    bool operator==(const PlayTime&) const = default;
};

/// The game's play time; none played yet when nothing is stored. A record that is not what
/// `add_play_time` writes reads as never played (it is figures to show, never a reason to
/// refuse a listing) and is written anew by the next play.
[[nodiscard]] Outcome<PlayTime> read_play_time(RecordStore& store, std::string_view project);

/// Adds `seconds` (a negative figure counts as none: a clock that went back never takes time
/// away) to the game's total and makes `at` its last played time, in one write transaction,
/// so that two games ending at once both count. Answers the new figures.
[[nodiscard]] Outcome<PlayTime> add_play_time(RecordStore& store, std::string_view project,
                                              std::int64_t seconds,
                                              std::chrono::system_clock::time_point at);

/// Adds "play_seconds" (a whole number) and "last_played" (Unix seconds, or null) to a
/// library listing's entry, from the figures of its project.
void add_play_members(nlohmann::json& entry, const PlayTime& played);

}  // namespace kivo::app
