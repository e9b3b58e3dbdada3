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

// The store's own words; never the data involved.
Error store_error(GError* raw) {
    const std::unique_ptr<GError, ErrorFree> error(raw);
    return Error::io(0, error && error->message ? error->message : "The key store failed");
}

class SecretService final : public KeyStore {
  public:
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
    static SecretService store;
    return store;
}

}  // namespace kivo::key_store
