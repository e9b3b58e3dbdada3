// The Linux key store: generic-password items of the Secret Service, reached through
// libsecret's synchronous calls (each runs its own D-Bus exchange, so any thread may call).
#include "kivo/key_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace kivo::key_store {

namespace {

const SecretSchema& schema() {
    static const SecretSchema value = [] {
        SecretSchema made{};
        made.name = "example.kivo.launcher.GenericPassword";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return value;
}

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct ObjectUnref {
    void operator()(void* object) const noexcept { g_object_unref(object); }
};

// The store's own words; never the data involved.
Error store_error(GError* raw) {
    const std::unique_ptr<GError, ErrorFree> error(raw);
    return Error::io(0, error && error->message ? error->message : "The key store failed");
}

// No session bus, or nothing on it that provides the Secret Service.
bool absent(const GError& error) {
    if (error.domain == G_IO_ERROR)
        return true;
    return error.domain == G_DBUS_ERROR && (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                            error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                            error.code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
                                            error.code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                                            error.code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
                                            error.code == G_DBUS_ERROR_SPAWN_FAILED);
}

Error absent_error(GError* raw) {
    return Error::io(0, std::string(absent_message))
        .with_cause(store_error(raw))
        .with_failure_kind(FailureKind::key_store_unavailable);
}

class SecretServiceStore final : public KeyStore {
  public:
    // New items go to the default collection, and a locked collection answers lookups as if
    // empty, so both reads and writes need that collection present and unlocked.
    Result<void> ready(Access) override {
        GError* error = nullptr;
        // Connecting fails only when there is no session bus to reach.
        const std::unique_ptr<SecretService, ObjectUnref> service(
            secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
        if (error != nullptr)
            return std::unexpected(absent_error(error));
        const std::unique_ptr<SecretCollection, ObjectUnref> collection(
            secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                             SECRET_COLLECTION_NONE, nullptr, &error));
        if (error != nullptr)
            return std::unexpected(absent(*error) ? absent_error(error) : store_error(error));
        if (!collection)
            return std::unexpected(
                Error::io(0, "The key store has no default keyring: create one and try again")
                    .with_failure_kind(FailureKind::key_store_unavailable));
        if (secret_collection_get_locked(collection.get()) != FALSE)
            return std::unexpected(Error::io(0, std::string(locked_message))
                                       .with_failure_kind(FailureKind::key_store_unavailable));
        return {};
    }

    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        const std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
            &schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr));
        if (error != nullptr)
            return std::unexpected(store_error(error));
        if (!value)
            return std::nullopt;
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        return std::string(data, length);
    }

    Result<void> write(std::string_view service, std::string_view account,
                       std::string_view data) override {
        const std::string s(service), a(account);
        const std::string label = s + " (" + a + ")";
        const std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
            data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
        GError* error = nullptr;
        // Storing under the same attributes replaces the item's data.
        secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value.get(), nullptr, &error, "service", s.c_str(),
                                          "account", a.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected(store_error(error));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        // FALSE without an error only says nothing matched, which is what was wanted.
        secret_password_clear_sync(&schema(), nullptr, &error, "service", s.c_str(), "account",
                                   a.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected(store_error(error));
        return {};
    }
};

}  // namespace

KeyStore& desktop() {
    static SecretServiceStore store;
    return store;
}

}  // namespace kivo::key_store
