#pragma once

#include "kivo/error.hpp"

#include <optional>
#include <string>
#include <string_view>

// Publisher keys in the desktop's key store: one generic-password item per registry and
// namespace. Keys live there only, never in our files, logs or messages.
namespace kivo::key_store {

/// What a caller is about to do with the store.
enum class Access { read, write };

/// The failure of a store that is there but locked.
inline constexpr std::string_view locked_message =
    "The key store is locked: unlock it and try again";
/// The failure when no store answers: no session bus, or no Secret Service on it.
inline constexpr std::string_view absent_message = "No key store is running (Secret Service)";

/// The desktop's store of secrets: items named by a service and an account. The platform
/// layer provides the real one; tests may hand in their own.
class KeyStore {
  public:
    virtual ~KeyStore() = default;
    /// Whether the store can serve `access` now: reachable, unlocked and able to take items.
    /// A locked store answers lookups as if empty, so callers ask this first. Fails with the
    /// `Io` error `locked_message`, `absent_message` (the store's own words as its cause) or
    /// the store's own message.
    [[nodiscard]] virtual Result<void> ready(Access access) = 0;
    /// The data of the item, none when no item matches (a locked store may look empty).
    /// Fails with an `Io` error carrying the store's own message.
    [[nodiscard]] virtual Result<std::optional<std::string>> read(std::string_view service,
                                                                  std::string_view account) = 0;
    /// Creates the item with `data`, or replaces the data of the existing one. Fails with an
    /// `Io` error carrying the store's own message.
    [[nodiscard]] virtual Result<void> write(std::string_view service, std::string_view account,
                                             std::string_view data) = 0;
    /// Removes the item; no item is no failure. Fails with an `Io` error carrying the
    /// store's own message.
    [[nodiscard]] virtual Result<void> remove(std::string_view service,
                                              std::string_view account) = 0;
};

/// This desktop's key store: on Linux the Secret Service (gnome-keyring) over the session
/// bus, through libsecret. Safe to use from any thread.
[[nodiscard]] KeyStore& desktop();

/// The service of publisher keys for a registry: this prefix followed by its base URL.
inline constexpr std::string_view publisher_service = "example.kivo.launcher.publisher/";

/// The stored publisher key of `name_space` at the registry `base_url`. A store that is not
/// ready for reading fails as `KeyStore::ready` says (a locked store is never taken for one
/// without the key); any other failure, a missing item included, is the `Io` error "Connect
/// a publisher key first" with the store's message as its cause; a key that is not UTF-8
/// fails with the decoder's message.
[[nodiscard]] Result<std::string> load_publisher_key(KeyStore& store, std::string_view base_url,
                                                     std::string_view name_space);

/// Stores `key` as the publisher key of `name_space` at `base_url`, replacing any other.
[[nodiscard]] Result<void> store_publisher_key(KeyStore& store, std::string_view base_url,
                                               std::string_view name_space, std::string_view key);

/// Forgets the publisher key of `name_space` at `base_url`.
[[nodiscard]] Result<void> delete_publisher_key(KeyStore& store, std::string_view base_url,
                                                std::string_view name_space);

}  // namespace kivo::key_store
