#pragma once

#include "kivo_app/platform/platform.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace kivo::app {

/// The next game window label of this process: "game-1", then "game-2", …; never reused.
[[nodiscard]] std::string next_game_label();

/// A game window's title: the release's "metadata"."title" when it is a string, else the
/// project reference.
[[nodiscard]] std::string game_window_title(std::string_view project,
                                            const nlohmann::json& release);

/// True when a game window may navigate to `url`: its scheme is https, http or about
/// (compared without regard to case).
[[nodiscard]] bool game_navigation_allowed(std::string_view url);

/// Opens the web build of `release` (a release document of `project`) in a new game window.
/// `link` builds the game link for the release's exact version. Fails with "No web build in
/// this release" when the document has no "web"; link and window failures pass through.
[[nodiscard]] Outcome<void>
open_web_build(platform::Desktop& desktop, std::string_view project, const nlohmann::json& release,
               const std::function<Outcome<std::string>(const std::string& version)>& link);

/// The folder chooser of `pick_directory`: the chosen folder, trimmed of surrounding white
/// space, as a JSON string, or null when cancelled. A folder whose path is not valid UTF-8
/// fails with "path contains invalid UTF-8 characters".
[[nodiscard]] Outcome<nlohmann::json> pick_directory(platform::Desktop& desktop);

}  // namespace kivo::app
