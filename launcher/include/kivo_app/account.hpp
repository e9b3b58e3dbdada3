#pragma once

#include "kivo/key_store.hpp"
#include "kivo_app/failure.hpp"
#include "kivo_app/registry.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kivo::app {

/// The `account` action for `name_space` at the registry: "connect" stores a typed publisher
/// key (64 hexadecimal characters) and answers {}; "signup", "rotate", "revoke" and
/// "recover" POST to /v2/publishers/NAMESPACE/ACTION once (signup without credential, rotate
/// and revoke with the stored key, recover with `secret` as typed), store an answered
/// "token" as the new key (revoke without one forgets the key) and answer {"recovery": …}.
///
/// Fails with "Invalid namespace", "Unknown account action", "Invalid publisher key",
/// "Connect a publisher key first" (nothing sent), the HTTP agent's text, the JSON decoder's
/// message or the key store's message. The secret and the keys never appear in a failure.
[[nodiscard]] Outcome<nlohmann::json> account(const RegistryClient& registry,
                                              key_store::KeyStore& keys,
                                              std::string_view name_space, std::string_view action,
                                              std::string_view secret);

}  // namespace kivo::app
