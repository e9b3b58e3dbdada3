#include "kivo_app/release_management.hpp"

#include "kivo/analytics.hpp"
#include "kivo/checks.hpp"
#include "kivo/rollout.hpp"
#include "kivo_app/reference.hpp"

namespace kivo::app {

namespace {

using nlohmann::json;

// The stable version a history document names: its "channels"."stable" when that is text.
std::optional<std::string> stable_of(const json& history) {
    if (!history.is_object())
        return std::nullopt;
    const auto channels = history.find("channels");
    if (channels == history.end() || !channels->is_object())
        return std::nullopt;
    const auto stable = channels->find("stable");
    if (stable == channels->end() || !stable->is_string())
        return std::nullopt;
    return stable->get<std::string>();
}

// The publisher key of a checked project's namespace at this registry.
Outcome<std::string> key_of(const RegistryClient& registry, key_store::KeyStore& keys,
                            std::string_view project) {
    return key_store::load_publisher_key(keys, registry.base_url(), namespace_of(project));
}

}  // namespace

Outcome<json> RegistryClient::select(std::string_view project, std::string_view version,
                                     const std::optional<std::string>& previous,
                                     key_store::KeyStore& keys) const {
    KIVO_TRY(check_reference(project, version));
    if (!version_ok(version))
        return fail("Select an exact version");
    // The publisher confirmed a change from the stable version on their screen; if it has
    // moved since, they must see the new one before choosing again.
    const auto before = KIVO_TRY(history(project));
    if (stable_of(before) != previous)
        return fail("Stable changed; refresh and confirm again");
    const auto key = KIVO_TRY(key_of(*this, keys, project));

    http::Request change;
    change.method = http::Method::Put;
    change.url = base_url_ + "/v1/" + std::string(project) + "/rollback/" + std::string(version);
    change.headers.emplace_back("Authorization", "Bearer " + key);
    change.body_cap = http::json_cap;
    change.timeout = timing_.timeout;
    // Sent once: a repeat after a lost answer could undo someone else's later choice. The
    // answer's body means nothing to us.
    KIVO_TRY(agent_.send(change));
    return history(project);
}

Outcome<json> manage_rollout(const RegistryClient& registry, key_store::KeyStore& keys,
                             std::string_view project, std::string_view action,
                             const std::optional<std::string>& version,
                             std::optional<std::uint8_t> percent) {
    KIVO_TRY(check_reference(project, "stable"));
    const auto key = KIVO_TRY(key_of(registry, keys, project));
    return KIVO_TRY(rollout::manage(registry.agent(), registry.base_url(), project, action, version,
                                    percent, key));
}

Outcome<json> project_analytics(const RegistryClient& registry, key_store::KeyStore& keys,
                                std::string_view project) {
    KIVO_TRY(check_reference(project, "stable"));
    const auto key = KIVO_TRY(key_of(registry, keys, project));
    return KIVO_TRY(publisher_analytics(registry.agent(), registry.base_url(), project, key));
}

}  // namespace kivo::app
