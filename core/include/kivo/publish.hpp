#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kivo::publish {

/// The largest file read for upload: 64 MiB, that size itself allowed.
inline constexpr std::uint64_t package_limit = 67108864;

/// Reads one file for upload. Fails with the `Io` error of the system when it cannot be
/// opened or read, with the `Input` error "Expected a regular package file" when it is not a
/// regular file, and with the `Input` error "Each uploaded file must be at most 64 MiB" when it
/// is larger than `package_limit` (never reading more than one byte past the limit).
[[nodiscard]] Result<std::vector<std::uint8_t>> package_bytes(const std::filesystem::path& path);

} // namespace kivo::publish
