#pragma once

#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::app {

/// The record kind of the launcher's settings; one record, under `settings_key`.
inline constexpr std::string_view settings_kind = "settings";
inline constexpr std::string_view settings_key = "launcher";

/// The highest download limit accepted, in KiB/s (1 GiB/s).
inline constexpr std::uint64_t max_download_limit = 1'048'576;

/// What the player set, defaults for what was never set.
struct Settings {
    /// The most KiB per second an archive or piece download receives; none: no limit.
    std::optional<std::uint64_t> download_limit;
    /// "Update games automatically": installs the updates a check finds, one at a time.
    bool auto_update = false;

    /// {"auto_update": bool, "download_limit": KiB/s or null}.
    [[nodiscard]] nlohmann::json to_json() const;
};

/// The stored settings (defaults when none are stored). A stored record that is not what
/// `change_settings` writes fails with "The stored settings are damaged".
[[nodiscard]] Outcome<Settings> read_settings(RecordStore& store);

/// The `set_settings` action: applies the members of `changes` that it knows (an absent one
/// stays as it is; "download_limit" null removes the limit), stores the result and answers
/// it. A bad value fails with a sentence naming the accepted range, and nothing is stored.
[[nodiscard]] Outcome<nlohmann::json> change_settings(RecordStore& store,
                                                      const nlohmann::json& changes);

/// True when the player chose "Update games automatically"; a store that cannot be read
/// updates nothing on its own.
[[nodiscard]] bool auto_update_chosen(RecordStore& store);

/// The download limit in bytes per second for an install, 0 for none; a store that cannot
/// be read leaves downloads unlimited rather than stopping them.
[[nodiscard]] std::uint64_t download_limit_bytes(RecordStore& store);

}  // namespace kivo::app
