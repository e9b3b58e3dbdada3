#pragma once

#include "kivo/key_store.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The publisher's hold on a project's releases: staged rollouts of the stable channel and
// download statistics, each authorised by the publisher key of the project's namespace.
// Choosing the stable version outright is `RegistryClient::select`.
namespace kivo::client {

/// The `rollout` action: checks `project`, looks up its namespace's publisher key in `keys`,
/// then `rollout::manage` with `action`, `version` and `percent`; the result is the
/// registry's rollout document, unchanged.
///
/// A "start" first makes sure that players who trust the project's root could verify every
/// native build of the candidate, as `RegistryClient::select` does.
///
/// Fails with "Expected namespace/project", "Connect a publisher key first" (before the
/// options are looked at), "Version V of P cannot be rolled out: players who trust the
/// project's root could not verify its KEY build" with the install's reason as cause, then
/// the failures of `rollout::manage` ("Invalid rollout options" and "Invalid registry URL"
/// before any request).
[[nodiscard]] Outcome<nlohmann::json>
manage_rollout(const RegistryClient& registry, key_store::KeyStore& keys, std::string_view project,
               std::string_view action, const std::optional<std::string>& version,
               std::optional<std::uint8_t> percent);

/// The `analytics` action: checks `project`, looks up its namespace's publisher key in
/// `keys`, then `publisher_analytics`; the result is the registry's statistics document,
/// unchanged.
///
/// Fails with "Expected namespace/project", "Connect a publisher key first" (nothing sent),
/// then the failures of `publisher_analytics`.
[[nodiscard]] Outcome<nlohmann::json> project_analytics(const RegistryClient& registry,
                                                        key_store::KeyStore& keys,
                                                        std::string_view project);

}  // namespace kivo::client
