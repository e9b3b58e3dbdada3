#pragma once

#include "kivo/key_store.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kivo::client {

/// The members of an account answer whose request the registry carried out but whose key
/// store could not follow (the store failed after the check before the request): the
/// store's failure as one text, and the key the registry handed out that is stored nowhere.
inline constexpr std::string_view store_error_member = "store_error";
inline constexpr std::string_view unsaved_key_member = "unsaved_key";

/// The exit status of `kivo account` and of the headless front end for such an answer: the
/// answer, key and recovery code included, is on standard output, the failure on standard
/// error.
inline constexpr int unsaved_exit_status = 3;

/// The `account` action for `name_space` at the registry: "connect" stores a typed publisher
/// key (64 hexadecimal characters) and answers {}; "signup", "rotate", "revoke" and
/// "recover" POST to /v2/publishers/NAMESPACE/ACTION once (signup without credential, rotate
/// and revoke with the stored key, recover with `secret` as typed), store an answered
/// "token" as the new key (revoke without one forgets the key) and answer {"recovery": …}.
/// Every action checks that the key store is ready to be written before anything else
/// touches it or the registry.
///
/// Fails with "Invalid namespace", "Unknown account action", "Invalid publisher key", the key
/// store's readiness failure (nothing sent), "Connect a publisher key first" (nothing sent),
/// the HTTP agent's text, the JSON decoder's message or the key store's message. Once the
/// registry has acted, a key store failure is no longer a failure of the action: the answer
/// then carries `store_error_member` ("The publisher key could not be stored: …" or "The
/// revoked key could not be removed from the key store: …") and, when the registry handed
/// out a key, `unsaved_key_member` with that key. The secret and the keys never appear in a
/// failure.
[[nodiscard]] Outcome<nlohmann::json> account(const RegistryClient& registry,
                                              key_store::KeyStore& keys,
                                              std::string_view name_space, std::string_view action,
                                              std::string_view secret);

/// The key store failure that `answer` reports (`store_error_member`), if any.
[[nodiscard]] std::optional<std::string> store_failure(const nlohmann::json& answer);

}  // namespace kivo::client
