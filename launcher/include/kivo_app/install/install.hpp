#pragma once

#include "kivo/progress.hpp"
#include "kivo_app/app/events.hpp"
#include "kivo_app/store/launcher_lock.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::app {

/// The event that reports how far an install or a repair has come.
inline constexpr std::string_view install_progress_event = "install-progress";

/// Turns progress reports into "install-progress" events on `events`: {"bytes_per_second",
/// "done", "phase", "project", "seconds_left" (null while unknown), "total", "version"}.
[[nodiscard]] Progress::Listener progress_events(EventSink& events, std::string project,
                                                 nlohmann::json version);

/// What the launcher controls in a running install or repair.
struct InstallControls {
    /// Set to stop it: it then ends with "Install cancelled" and leaves the library, the
    /// store and the cache of verified pieces as they were. None: never stopped.
    const Cancellation* cancellation = nullptr;
    /// The most bytes per second an archive or piece request receives, asked before each
    /// one (0: no limit). Empty: no limit.
    std::function<std::uint64_t()> download_limit{};
    /// Told the game's title once the release document is read.
    std::function<void(std::string)> titled{};
};

/// The game's title in a release document ("metadata"."title" when it is a non-empty
/// text), else the project reference.
[[nodiscard]] std::string game_title(const nlohmann::json& document, std::string_view project);

/// The title the player knows `project` by: its library entry's (`game_title`), else the
/// project reference, also when the store cannot be read.
[[nodiscard]] std::string stored_game_title(RecordStore& store, std::string_view project);

/// Hands the controls' cancellation and download limit to the install's meter.
void apply_controls(Progress& progress, const InstallControls& controls);

/// The `install` action, run under "library.lock" (`held`): resolves this machine's native
/// build of `project` for `selector`, downloads and verifies it, activates it in the shared
/// library (channel "beta" for the selector "beta", else "stable") and records it as the
/// project's library entry, whose replaced predecessor has its older-layout folder cleaned
/// up. When a pinned other version stays active, answers with that version instead and
/// leaves the store alone. Failures of the steps pass through unchanged. Progress goes to
/// `events` as "install-progress" with the release document's version.
[[nodiscard]] Outcome<nlohmann::json>
install(const LauncherLock::Held& held, const client::RegistryClient& registry,
        const std::filesystem::path& data_directory, RecordStore& store, std::string_view project,
        std::string_view selector, bool pin, EventSink& events,
        const InstallControls& controls = {});

/// The `repair` action, run under "library.lock" (`held`): rebuilds the installed tree of
/// `project`@`version` from the archive cache when the whole archive is there with the
/// entry's digest (no request at all), else downloads it again through the verified
/// download, and swaps the rebuilt tree in (`Library::repair`). The inventory and the
/// library entry stay as they are. Answers {"differed": [paths], "path", "project",
/// "version"}. Fails with "Game is not in your library" when no such version is installed,
/// "Archive checksum mismatch" when the registry now offers other bytes, and the failures
/// of the steps. Progress goes to `events` as "install-progress".
[[nodiscard]] Outcome<nlohmann::json> repair(const LauncherLock::Held& held,
                                             const client::RegistryClient& registry,
                                             std::string_view project, std::string_view version,
                                             EventSink& events,
                                             const InstallControls& controls = {});

}  // namespace kivo::app
