#pragma once

#include "kivo/error.hpp"
#include "kivo/http.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kivo {

/// The download statistics of `project`'s native builds, read from the registry at
/// `base_url` on behalf of its publisher, whose key is sent as the bearer credential. One
/// GET, never retried; the answer (capped at 10 MiB) is returned as the JSON value it
/// holds, unexamined.
///
/// Fails with `Input` "Expected namespace/project" before any request, then with the `Http`
/// error of the exchange (a malformed URL included; a refusal in words, `refusal::explain`)
/// or the `Json` error of the answer.
[[nodiscard]] Result<nlohmann::json> publisher_analytics(const http::Agent& agent,
                                                         std::string_view base_url,
                                                         std::string_view project,
                                                         std::string_view key);

}  // namespace kivo
