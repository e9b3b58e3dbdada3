#pragma once

#include "kivo_app/failure.hpp"

#include <filesystem>
#include <string_view>

namespace kivo::app::platform {

/// The per-user application data directory for `identifier`: on Linux `$XDG_DATA_HOME`
/// (when absolute) or `~/.local/share`, then the identifier. Creates nothing.
[[nodiscard]] Outcome<std::filesystem::path> data_directory(std::string_view identifier);

}  // namespace kivo::app::platform
