#pragma once

#include "kivo/error.hpp"

#include <filesystem>

namespace kivo::cache {

/// The directory under which the core library keeps everything it caches: `HOME`, the
/// platform's per-user cache folder, then "example.kivo.cli". Creates nothing.
/// Fails with the `Input` error "HOME is required to cache releases" when `HOME` is unset.
[[nodiscard]] Result<std::filesystem::path> root();

}  // namespace kivo::cache
