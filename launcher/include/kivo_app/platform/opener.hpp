#pragma once

#include "kivo/launch.hpp"
#include "kivo_client/failure.hpp"

#include <filesystem>

namespace kivo::app::platform {

/// The executable that starts a bundle: the `CFBundleExecutable` named in its
/// "Contents/Info.plist", else the single executable file in "Contents/MacOS". Fails with
/// an `Invalid` error when there is none.
[[nodiscard]] Result<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

/// Starts a bundle's executable detached from the launcher (its own session, null input and
/// output, the launcher's environment less its secret variables, default signal
/// dispositions and no signal blocked) and returns 0, or a non-zero status when it could not
/// be started, the way the system's "open" tool reports.
[[nodiscard]] Result<int> open_bundle(const std::filesystem::path& bundle);

/// Opens `file` with the desktop's viewer for it ("xdg-open", "open" on macOS), started
/// detached as `open_bundle` starts a bundle. Fails when the tool is not on PATH or could
/// not be started.
[[nodiscard]] Outcome<void> open_file(const std::filesystem::path& file);

}  // namespace kivo::app::platform
