#pragma once

#include "kivo/error.hpp"
#include "kivo/publish.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kivo::publish {

// `package_bytes`, also telling what fstat(2) said of the file once its bytes were read
// (when `read` is given), so that a later change of the file can be told.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_package(const std::filesystem::path& path,
                                                             struct stat* read);

// The checks of `check_package` that come before the file is read: the platform key and,
// when asked, the size on disk.
[[nodiscard]] std::expected<void, PackageRefusal>
check_before_reading(std::string_view key, const std::filesystem::path& path, std::string_view name,
                     SizeOnDisk size);

}  // namespace kivo::publish
