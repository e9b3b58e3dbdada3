#pragma once

#include "kivo/cache.hpp"
#include "kivo_app/platform/game_process.hpp"
#include "kivo_client/failure.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app::platform {

/// The per-user application data directory for `identifier`: the data folder (on Linux
/// `$XDG_DATA_HOME` when absolute, else `~/.local/share`), then the identifier. Creates
/// nothing.
[[nodiscard]] Outcome<std::filesystem::path> data_directory(const Folders& folders,
                                                            std::string_view identifier);

/// A window that shows a game's web build.
struct GameWindow {
    /// "game-1", "game-2", …
    std::string label;
    /// The external page to load.
    std::string url;
    std::string title;
};

/// The desktop services that actions need from the front end they run under. Every method
/// may be called from any worker thread and blocks it until the service has answered.
class Desktop {
  public:
    virtual ~Desktop() = default;
    /// Puts `text` on the clipboard.
    virtual Outcome<void> copy_to_clipboard(const std::string& text) = 0;
    /// Asks the user for a folder with `prompt`; nothing when the user cancels.
    virtual Outcome<std::optional<std::string>> choose_folder(const std::string& prompt) = 0;
    /// Opens a game window (980×740, navigation limited to https, http and about URLs, no
    /// access to the launcher) and returns without waiting for it to load.
    virtual Outcome<void> open_game_window(const GameWindow& window) = 0;
    /// Starts an installed application bundle detached and answers the starter's exit
    /// status (0 when it was handed over). Works without a window, so it has a default.
    virtual Result<int> open_application(const std::filesystem::path& bundle);
    /// Starts a Linux game (`platform::start_game`). Works without a window, so it has a
    /// default; tests replace it to see what would start.
    virtual Result<StartedGame> start_game(const GameStart& start);
    /// Opens a file (a build's log) with the desktop's viewer and returns without waiting
    /// for it (`platform::open_file`); tests replace it to see what would open.
    virtual Outcome<void> open_file(const std::filesystem::path& file);
    /// True when the front end stays to watch a started game and tell the page how it ended
    /// (the window); the headless front end ends with its action.
    [[nodiscard]] virtual bool watches_games() const { return false; }
};

/// The desktop of the headless front end: no window and no clipboard. Opening a game window
/// fails with "Open the launcher window to play web builds", copying fails with "Clipboard
/// unavailable" and the folder chooser answers nothing.
class Headless : public Desktop {
  public:
    Outcome<void> copy_to_clipboard(const std::string& text) override;
    Outcome<std::optional<std::string>> choose_folder(const std::string& prompt) override;
    Outcome<void> open_game_window(const GameWindow& window) override;
};

}  // namespace kivo::app::platform
