#pragma once

#include "kivo/publish.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace kivo::client {

// These answer the core's errors as they are, so that `kivo` prints them as before (their
// display text, without causes).

/// What the registry says of a publication before it sends anything
/// (`publish::check_with_registry` under the project's base at this registry); `key`, when
/// given, lets the reads find a private version too. Fails as that check fails, and with
/// "Expected namespace/project".
[[nodiscard]] Result<void> check_publication(const RegistryClient& registry,
                                             const publish::Publish& options,
                                             std::optional<std::string_view> key);

/// Publishes a planned release to this registry with the publisher key `key`
/// (`publish::publish_release`), reporting the uploaded byte count to `progress`.
[[nodiscard]] Result<void> publish_plan(const RegistryClient& registry, const publish::Plan& plan,
                                        std::string_view key,
                                        const publish::UploadProgress& progress);

/// The release document of `version` of `project` as the registry stores it, read with the
/// publisher key, so that a private release is found too: one attempt, the JSON cap. Fails
/// with the HTTP agent's error or the JSON parser's.
[[nodiscard]] Result<nlohmann::json> published_release(const RegistryClient& registry,
                                                       std::string_view project,
                                                       std::string_view version,
                                                       std::string_view key);

}  // namespace kivo::client
