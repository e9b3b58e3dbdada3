#pragma once

namespace kivo::app::platform {

/// How the launcher window starts.
struct ShellOptions {
    /// Lets WebKitWebDriver drive the window (tests only); refused otherwise.
    bool automation = false;
};

/// Starts the window shell, runs the set-up step, shows the launcher window "main" and runs
/// until the user quits. Returns the process's exit status: 0, or 1 after printing on stderr
/// the failure of set-up or "Start Kivo: " and the reason the shell could not start.
[[nodiscard]] int run_window_shell(const ShellOptions& options);

}  // namespace kivo::app::platform
