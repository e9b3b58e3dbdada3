#include "kivo_client/release_management.hpp"

#include "kivo/analytics.hpp"
#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/native.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/rollout.hpp"
#include "kivo/signing.hpp"

#include <vector>

namespace kivo::client {

namespace {

using nlohmann::json;

// The stable version a history document names: its "channels"."stable" when that is text.
std::optional<std::string> stable_of(const json& history) {
    if (!history.is_object())
        return std::nullopt;
    const auto channels = history.find("channels");
    if (channels == history.end() || !channels->is_object())
        return std::nullopt;
    const auto stable = channels->find(channel_name(Channel::stable));
    if (stable == channels->end() || !stable->is_string())
        return std::nullopt;
    return stable->get<std::string>();
}

// The publisher key of a checked project's namespace at this registry.
Outcome<std::string> key_of(const RegistryClient& registry, key_store::KeyStore& keys,
                            std::string_view project) {
    return key_store::load_publisher_key(keys, registry.base_url(), namespace_of(project));
}

// One native build of a release, as an install would verify it.
struct Build {
    std::optional<std::string> target;  // none for the platform-free package
    std::string digest;
    std::uint64_t size = 0;
    std::optional<json> proof;
};

// The native builds an install could choose from the release document, as installs
// decide it (`RegistryClient::native_builds`).
Outcome<std::vector<Build>> native_builds(const RegistryClient& registry, const json& document,
                                          std::string_view project, std::string_view version) {
    const auto found = KIVO_TRY(registry.native_builds(document, project, version));
    std::vector<Build> builds;
    for (const auto& [target, blob] : found.targets)
        builds.push_back({target, blob.digest, blob.size, blob.proof});
    if (found.legacy)
        builds.push_back(
            {std::nullopt, found.legacy->digest, found.legacy->size, found.legacy->proof});
    return builds;
}

// Players who trust the project's root must be able to verify every native build of
// `version`: the decision of an install under the version's signing policy by a player who
// pinned that root before (nothing is pinned on this machine), so an unsigned build of a
// signed project is refused even where the policy calls it legacy. `change` says what is
// refused ("made stable", "rolled out").
Outcome<void> check_players_can_verify(const RegistryClient& registry, std::string_view project,
                                       std::string_view version, std::string_view change) {
    const refusal::Subject reading{refusal::Request::read, project, version};
    const auto paths = KIVO_TRY(registry::ProjectPaths::of(project, registry.base_url()));
    http::Request request;
    request.url = KIVO_TRY(paths.release(version));
    request.body_cap = http::json_cap;
    auto answer = registry.agent().send(request);
    // A version players cannot read is refused by the change itself, in its own words.
    if (!answer && http::failed_status(answer.error()) == 404)
        return {};
    if (!answer)
        return std::unexpected(Failure(refusal::explain(std::move(answer.error()), reading)));
    const auto document = KIVO_TRY(parse_json(answer->body));
    if (!document.is_object())
        return fail("Invalid release response");
    const auto builds = KIVO_TRY(native_builds(registry, document, project, version));
    if (builds.empty())
        return {};

    auto policy = signing::read_policy(registry.agent(), KIVO_TRY(paths.signing_policy(version)));
    if (!policy)
        return std::unexpected(Failure(refusal::explain(std::move(policy.error()), reading)));
    for (const auto& build : builds) {
        const std::string what =
            build.target ? "its " + *build.target + " build" : "its native build";
        const auto refused = [&](const Error& reason) {
            return std::unexpected(Failure(reason).context(
                "Version " + std::string(version) + " of " + std::string(project) + " cannot be " +
                std::string(change) + ": players who trust the project's root could not verify " +
                what));
        };
        std::optional<signing::Proof> proof;
        if (build.proof) {
            auto decoded = signing::decode_proof(*build.proof);
            if (!decoded)
                return refused(decoded.error());
            proof = std::move(*decoded);
        }
        const signing::Artifact artifact{project, version, build.digest, build.size,
                                         proof ? &*proof : nullptr};
        // Players who trust the root have it pinned: for them "legacy" excuses nothing.
        const bool pinned = policy->delegation.has_value();
        if (auto decided = signing::decide(*policy, artifact, build.target, pinned); !decided)
            return refused(decided.error());
    }
    return {};
}

}  // namespace

Outcome<json> RegistryClient::select(std::string_view project, std::string_view version,
                                     const std::optional<std::string>& previous,
                                     key_store::KeyStore& keys) const {
    KIVO_TRY(check_reference(project, version));
    if (!version_ok(version))
        return fail("Select an exact version", FailureKind::invalid_input);
    // The publisher confirmed a change from the stable version on their screen; if it has
    // moved since, they must see the new one before choosing again.
    const auto before = KIVO_TRY(history(project));
    if (stable_of(before) != previous)
        return fail("Stable changed; refresh and confirm again", FailureKind::conflict);
    const auto key = KIVO_TRY(key_of(*this, keys, project));
    KIVO_TRY(check_players_can_verify(*this, project, version, "made stable"));

    http::Request change;
    change.method = http::Method::Put;
    change.url = registry::at(base_url_, KIVO_TRY(registry::stable_choice(project, version)));
    change.headers.emplace_back("Authorization", "Bearer " + key);
    change.body_cap = http::json_cap;
    change.timeout = timing_.timeout;
    // Sent once: a repeat after a lost answer could undo someone else's later choice. The
    // answer's body means nothing to us.
    if (auto changed = agent_.send(change); !changed)
        return std::unexpected(Failure(refusal::explain(
            std::move(changed.error()), {refusal::Request::change, project, version})));
    return history(project);
}

Outcome<json> manage_rollout(const RegistryClient& registry, key_store::KeyStore& keys,
                             std::string_view project, std::string_view action,
                             const std::optional<std::string>& version,
                             std::optional<std::uint8_t> percent) {
    KIVO_TRY(check_reference(project, channel_name(Channel::stable)));
    const auto key = KIVO_TRY(key_of(registry, keys, project));
    // Only a well-formed start reads the candidate; `manage` names any other option's fault.
    if (action == "start" && version && version_ok(*version) && percent && *percent <= 100)
        KIVO_TRY(check_players_can_verify(registry, project, *version, "rolled out"));
    return KIVO_TRY(rollout::manage(registry.agent(), registry.base_url(), project, action, version,
                                    percent, key));
}

Outcome<json> project_analytics(const RegistryClient& registry, key_store::KeyStore& keys,
                                std::string_view project) {
    KIVO_TRY(check_reference(project, channel_name(Channel::stable)));
    const auto key = KIVO_TRY(key_of(registry, keys, project));
    return KIVO_TRY(publisher_analytics(registry.agent(), registry.base_url(), project, key));
}

}  // namespace kivo::client
