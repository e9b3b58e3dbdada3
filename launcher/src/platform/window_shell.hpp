#pragma once

#include "window_module.hpp"

namespace kivo::app::platform {

/// Loads the window module, runs the set-up step, shows the launcher window "main" and runs
/// until the user quits. Returns the process's exit status: 0, or 1 after printing on stderr
/// the failure of set-up or "Start Kivo: " and the reason the window could not start (among
/// them a window module that is missing, damaged or of another version).
[[nodiscard]] int run_window_shell(const ShellOptions& options);

}  // namespace kivo::app::platform
