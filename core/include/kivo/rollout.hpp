#pragma once

#include "kivo/cache.hpp"
#include "kivo/error.hpp"
#include "kivo/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::rollout {

/// This user account's installation id: the 32 hexadecimal digits of "installation-id" in
/// `cache::state_root`, made once from 16 random bytes when the file is missing and read again
/// on every call. Fails with `Input` when that folder is unknown, `Io` when a file or
/// "/dev/urandom" cannot be used, and `Invalid` "Invalid installation ID" when the file
/// holds anything but exactly 32 hexadecimal digits (upper case accepted, nothing trimmed).
[[nodiscard]] Result<std::string> installation_id(const Folders& folders);

/// Reads or changes the staged rollout of `project` on behalf of its publisher, whose key
/// is sent as the bearer credential. `action` is "status" (a GET), or "start" (with an exact
/// `version` and a `percent`), "set" (with a `percent`), "promote" or "cancel" (a PUT with
/// an empty body); `percent` is whole percent, 0 to 100. Sent once, never retried. The answer
/// (capped at 10 MiB) is returned as the JSON value it holds, unexamined.
///
/// Fails with `Input` "Expected namespace/project", "Invalid rollout options: the share must
/// be from 0 to 100" (a percent above 100), "Invalid rollout options" (an unknown action, a
/// version or percent missing or superfluous, a version that is not exact) or "Invalid registry
/// URL", all before any request; then with the `Http` error of the exchange (a refusal in words,
/// `refusal::explain`) or the `Json` error of the answer.
[[nodiscard]] Result<nlohmann::json> manage(const http::Agent& agent, std::string_view base_url,
                                            std::string_view project, std::string_view action,
                                            const std::optional<std::string>& version,
                                            std::optional<std::uint8_t> percent,
                                            std::string_view key);

}  // namespace kivo::rollout
