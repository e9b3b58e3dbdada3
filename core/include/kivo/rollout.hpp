#pragma once

#include "kivo/error.hpp"

#include <string>

namespace kivo::rollout {

/// This user account's installation id: the 32 hexadecimal digits of "installation-id" in
/// the cache root, made once from 16 random bytes when the file is missing and read again
/// on every call. Fails with `Input` when the cache root is unknown, `Io` when a file or
/// "/dev/urandom" cannot be used, and `Invalid` "Invalid installation ID" when the file
/// holds anything but exactly 32 hexadecimal digits (upper case accepted, nothing trimmed).
[[nodiscard]] Result<std::string> installation_id();

}  // namespace kivo::rollout
