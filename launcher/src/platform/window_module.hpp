#pragma once

// The boundary between the launcher and its window module, the library that holds the window
// shell and everything that needs GTK or WebKitGTK. The launcher loads the module only when it
// opens a window, so the headless front end never loads those libraries.
//
// Everything here is header-only and made of standard types: the module links nothing of the
// launcher, and the launcher nothing of the module. Both are built from the same sources in
// the same build, and the launcher refuses a module whose `version` is not its own.

#include "kivo/version.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app::platform {

/// How the launcher window starts.
struct ShellOptions {
    /// Lets WebKitWebDriver drive the window (tests only); refused otherwise.
    bool automation = false;
};

/// What the window does for the actions that run under it; called from worker threads, each
/// call blocks its worker until the window has answered. Failures are their text.
class WindowServices {
  public:
    virtual ~WindowServices() = default;
    virtual std::expected<void, std::string> copy_to_clipboard(const std::string& text) = 0;
    /// The chosen folder; nothing when the user cancels.
    virtual std::expected<std::optional<std::string>, std::string>
    choose_folder(const std::string& prompt) = 0;
    virtual void open_game_window(const std::string& label, const std::string& url,
                                  const std::string& title) = 0;
    /// Hands one event to the page; `payload` is compact JSON text.
    virtual void emit(std::string_view event, std::string payload) = 0;
};

/// The answer to one message of the page's bridge: the result as compact JSON text, or the
/// rejection as the bridge reads it, {"kind": …, "message": …} as JSON text.
using WindowReply = std::expected<std::string, std::string>;

/// What the launcher lends the window shell.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    /// The set-up step, run once on the window thread before the page loads, with `services`
    /// behind every later action; its failure's text stops the application.
    virtual std::optional<std::string> set_up(WindowServices& services) = 0;
    /// One message of the page's bridge from the web view `label`, as JSON text: {"cmd",
    /// "args", "document"}, where "document" is the URL of the document that sent it. `done`
    /// is called once, on a worker thread or, for a message refused at once, before `invoke`
    /// returns.
    virtual void invoke(std::string label, std::string message,
                        std::function<void(WindowReply)> done) = 0;
    /// Whether the launcher window may show `url` (the embedded page's own origin).
    virtual bool launcher_page(std::string_view url) const = 0;
    /// Whether a game window may navigate to `url`.
    virtual bool game_page(std::string_view url) const = 0;
};

/// What the module's entry answers.
struct WindowModule {
    /// `window_module_version()`, as the module was built; compared before anything else is read.
    const char* version;
    /// Runs the window until the user quits; the process's exit status.
    int (*run)(WindowHost& host, const ShellOptions& options);
};

/// Names this interface and the build it belongs to: a module left from another version of
/// Kivo (its page and this interface may both differ) is refused. The number changes with
/// every change to this file.
[[nodiscard]] inline std::string window_module_version() {
    return std::string("kivo-window/1/") + kivo::version;
}

/// The module's one exported symbol: `const WindowModule* kivo_window_module(void)`.
inline constexpr const char* window_module_entry = "kivo_window_module";

}  // namespace kivo::app::platform
