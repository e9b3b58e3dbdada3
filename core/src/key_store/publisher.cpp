/*
 * Stores, loads and deletes a publisher key in whichever KeyStore the caller passes. All three
 * operations address the item alike, with the service name from service_of and the namespace as
 * the account, so a key is found again only under the same base URL and namespace.
 */
#include "kivo/checks.hpp"
#include "kivo/key_store.hpp"

namespace kivo::key_store {

namespace {

// The URL is appended as given: with and without a trailing slash are two different services.
std::string service_of(std::string_view base_url) {
    return std::string(publisher_service) + std::string(base_url);
}

}  // namespace

Result<std::string> load_publisher_key(KeyStore& store, std::string_view base_url,
                                       std::string_view name_space) {
    // A locked store looks empty: it must say it is locked, not that there is no key.
    if (auto ready = store.ready(Access::read); !ready)
        return std::unexpected(std::move(ready.error()));
    // Shared by a failed read and an empty result: both report no_key, and only the cause tells
    // them apart.
    const Error missing =
        Error::io(0, "Connect a publisher key first").with_failure_kind(FailureKind::no_key);
    auto found = store.read(service_of(base_url), name_space);
    if (!found)
        return std::unexpected(Error(missing).with_cause(std::move(found.error())));
    if (!*found)
        return std::unexpected(Error(missing).with_cause(
            Error::io(0, "The specified item could not be found in the key store")));
    // Stored bytes that are not UTF-8 are an input error, not a missing key.
    if (!utf8_ok(**found))
        return std::unexpected(Error::input("invalid utf-8 sequence in the stored publisher key"));
    return std::move(**found);
}

Result<void> store_publisher_key(KeyStore& store, std::string_view base_url,
                                 std::string_view name_space, std::string_view key) {
    return store.write(service_of(base_url), name_space, key);
}

Result<void> delete_publisher_key(KeyStore& store, std::string_view base_url,
                                  std::string_view name_space) {
    return store.remove(service_of(base_url), name_space);
}

}  // namespace kivo::key_store
