#pragma once

#include "kivo/cache.hpp"
#include "kivo_app/store/launcher_lock.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Menu entries and desktop shortcuts for installed native games: freedesktop desktop entries
// whose command is the launcher's own `play`, never the game's program, so that every start
// from the menu is checked and confined like a start from the window.
namespace kivo::app {

/// Where the entries go and what they name.
struct EntryPlaces {
    /// The applications folder of the menu: "$XDG_DATA_HOME/applications", by default
    /// "~/.local/share/applications".
    std::filesystem::path menu;
    /// The desktop folder (XDG_DESKTOP_DIR of "user-dirs.dirs", by default "~/Desktop"); empty
    /// when the session has none (the folder is the home folder itself).
    std::filesystem::path desktop;
    /// The games' icons, in the launcher's data directory.
    std::filesystem::path icons;
    /// The absolute path of the installed launcher program the entries start.
    std::filesystem::path launcher;
    /// The registry the launcher was told to use instead of its own, which the entry's command
    /// names too: its games live in a library of their own.
    std::optional<std::string> registry;
};

/// The places of this session, read from the environment; the launcher is this program.
/// `registry` is the base URL of a registry chosen with KIVO_LAUNCHER_REGISTRY.
[[nodiscard]] Outcome<EntryPlaces> entry_places(const std::filesystem::path& data_directory,
                                                std::optional<std::string> registry);

/// Fetches a cover image: its bytes, at most `cover_bytes`.
using CoverFetch = std::function<Outcome<std::string>(const std::string& url)>;

/// The most bytes of a cover that become an icon.
inline constexpr std::uint64_t cover_bytes = 2 * 1024 * 1024;

/// The icon theme's name for a game without a usable cover.
inline constexpr std::string_view default_game_icon = "applications-games";

/// The file name of a project's entry in either folder: "kivo." + namespace + "." + name +
/// ".desktop" (a checked reference holds no dot, so no two projects share a name).
[[nodiscard]] std::string desktop_file_name(std::string_view project);

/// A text as the value of a string key: one line of UTF-8 with no control character (line
/// ends, tabs and other controls become spaces, bidirectional controls go, bytes that are not
/// UTF-8 become U+FFFD), white space trimmed, backslashes escaped.
[[nodiscard]] std::string entry_string(std::string_view text);

/// One argument of an Exec line, quoted where the desktop entry rules ask for it (before the
/// string escape of the whole value, which `desktop_entry_text` applies).
[[nodiscard]] std::string exec_argument(std::string_view argument);

/// What one entry says.
struct EntryContent {
    std::string project;
    std::string title;
    /// An absolute icon file, or an icon theme name.
    std::string icon;
    std::filesystem::path launcher;
    std::optional<std::string> registry;
};

/// The entry's text. Fails when the launcher's or the icon's path cannot be written in one
/// (not UTF-8, or a control character in it).
[[nodiscard]] Outcome<std::string> desktop_entry_text(const EntryContent& content);

/// The icon file's extension for an image's bytes, recognised by content: ".png" or ".jpg";
/// nothing for anything else.
[[nodiscard]] std::optional<std::string_view> icon_extension(std::string_view bytes);

/// The `desktop_entry` action: "menu" and "desktop" (booleans, when present) add or remove
/// the project's menu entry and desktop shortcut, run while "library.lock" is held (it reads
/// what is installed, which uninstall changes); answers {"project", "menu", "desktop"},
/// whether each is there now. Adding needs an installed native version.
[[nodiscard]] Outcome<nlohmann::json>
desktop_entry(const LauncherLock::Held& held, const EntryPlaces& places, const CoverFetch& fetch,
              const Folders& folders, std::string_view base_url, RecordStore& store,
              std::string_view project, const nlohmann::json& changes);

/// After an install or an uninstall of `project`: with no version of it left its entries and
/// icon go; otherwise entries that exist are written again with today's title and cover.
[[nodiscard]] Outcome<void> follow_desktop_entries(const LauncherLock::Held& held,
                                                   const EntryPlaces& places,
                                                   const CoverFetch& fetch, const Folders& folders,
                                                   std::string_view base_url, RecordStore& store,
                                                   std::string_view project);

}  // namespace kivo::app
