/*
 * Keeps a project's total of played seconds and the time it was last played, as one JSON record
 * per project in the record store. Reading and adding pass the stored data through the same
 * decoder, so a missing or malformed record counts as zero instead of failing the call. Adding
 * reads, sums and writes inside the store's `update`, so additions from two launchers at once both
 * count.
 */
#include "kivo_app/store/play_time.hpp"

#include <algorithm>
#include <limits>

namespace kivo::app {

using nlohmann::json;

namespace {

// The figures of a stored record, or nothing when it is not one `add_play_time` writes.
std::optional<PlayTime> decoded(const json& stored) {
    if (!stored.is_object())
        return std::nullopt;
    PlayTime out;
    const auto seconds = stored.find("seconds");
    // The type is tested before the value is read. A float such as 12.0 is refused, and an
    // unsigned number beyond the signed range converts to a negative one and is refused too.
    if (seconds == stored.end() || !seconds->is_number_integer() ||
        seconds->get<std::int64_t>() < 0)
        return std::nullopt;
    out.seconds = seconds->get<std::int64_t>();
    const auto last = stored.find("last_played");
    // A record without this member is still good, but one of the wrong type, null included,
    // discards the seconds as well.
    if (last != stored.end()) {
        if (!last->is_number_integer())
            return std::nullopt;
        out.last_played = last->get<std::int64_t>();
    }
    return out;
}

}  // namespace

Outcome<PlayTime> read_play_time(RecordStore& store, std::string_view project) {
    const auto stored = KIVO_TRY(store.get(play_time_kind, project));
    if (!stored)
        return PlayTime{};
    return decoded(*stored).value_or(PlayTime{});
}

Outcome<PlayTime> add_play_time(RecordStore& store, std::string_view project, std::int64_t seconds,
                                std::chrono::system_clock::time_point at) {
    PlayTime out;
    KIVO_TRY(
        store.update(play_time_kind, project, [&](std::optional<json> stored) -> Outcome<json> {
            // `out` lives outside the callback, so the caller gets the very figures that were
            // written. A malformed record restarts from zero and is overwritten.
            out = stored ? decoded(*stored).value_or(PlayTime{}) : PlayTime{};
            // Saturating: a total never wraps round to a negative one.
            constexpr auto max = std::numeric_limits<std::int64_t>::max();
            const std::int64_t added = std::max<std::int64_t>(seconds, 0);
            // `max - out.seconds` cannot overflow, as the decoder lets no negative total through.
            // With a total of max - 5 and 10 added, 10 > 5 gives max.
            out.seconds = added > max - out.seconds ? max : out.seconds + added;
            out.last_played =
                std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
            return json{{"last_played", *out.last_played}, {"seconds", out.seconds}};
        }));
    return out;
}

void add_play_members(json& entry, const PlayTime& played) {
    entry["play_seconds"] = played.seconds;
    entry["last_played"] = played.last_played ? json(*played.last_played) : json(nullptr);
}

}  // namespace kivo::app
