#pragma once

#include "kivo/error.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kivo::publish {

// `package_bytes`, also telling what fstat(2) said of the file once its bytes were read
// (when `read` is given), so that a later change of the file can be told.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_package(const std::filesystem::path& path,
                                                             struct stat* read);

}  // namespace kivo::publish
