// Verification of a native release against its project's signing policy.

#include "kivo/registry_paths.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

namespace kivo::signing {

Result<Policy> read_policy(const http::Agent& agent, const std::string& url,
                           const Cancellation* cancellation) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = url;
    request.body_cap = http::publisher_cap;
    // One attempt: a failed policy read fails the install rather than being retried.
    const auto answer = KIVO_TRY(agent.send(request, cancellation));
    return decode_policy(answer.body);
}

Result<void> decide(const Policy& policy, const Artifact& release,
                    std::optional<std::string_view> target, bool pinned) {
    if (!policy.delegation) {
        // A project that signed once may not drop its policy to slip an unsigned release by.
        if (pinned || release.proof != nullptr)
            return std::unexpected(Error::invalid("Missing project signing policy"));
        return {};
    }
    const Delegation& current = *policy.delegation;
    if (!current.valid(release.project))
        return std::unexpected(Error::invalid("Invalid project signing policy"));
    const auto refused = [] {
        return std::unexpected(Error::invalid("Native release signature verification failed"));
    };
    if (release.proof == nullptr) {
        // "legacy" is not signed: believed only at the first use, which knows nothing better.
        // Once a root is pinned, a registry flipping it on could slip in any unsigned archive.
        if (policy.legacy && !pinned)
            return {};
        return refused();
    }
    const Proof& proof = *release.proof;
    // A proof under an older delegation of the same root stays valid after a key rotation;
    // one claiming a newer generation than the published policy does not.
    if (proof.delegation.generation > current.generation ||
        !proof.valid(current.root, release.project, release.version, target.value_or("default"),
                     release.digest, release.size))
        return refused();
    return {};
}

Result<void> verify(const http::Agent& agent, const Folders& folders, std::string_view registry,
                    const Artifact& release, std::optional<std::string_view> target,
                    const Cancellation* cancellation) {
    const auto pin = KIVO_TRY(pin_path(folders, registry, release.project));
    const auto policy = KIVO_TRY(
        read_policy(agent,
                    KIVO_TRY(KIVO_TRY(registry::ProjectPaths::of(release.project, registry))
                                 .signing_policy(release.version)),
                    cancellation));
    bool pinned = false;
    if (!policy.delegation) {
        // Anything at the pin's name counts, a link too (dangling or not, never followed),
        // exactly as pinning finds the name taken.
        pinned = KIVO_TRY(sys::exists(pin, sys::Links::not_followed));
    } else {
        // Only a valid delegation's root is pinned.
        if (!policy.delegation->valid(release.project))
            return std::unexpected(Error::invalid("Invalid project signing policy"));
        pinned = KIVO_TRY(pin_trusted_root(folders, registry, release.project,
                                           policy.delegation->root)) == Pinned::before;
    }
    return decide(policy, release, target, pinned);
}

Result<void> verify(const http::Agent& agent, const Folders& folders, std::string_view registry,
                    const Release& release, std::optional<std::string_view> target,
                    const Cancellation* cancellation) {
    std::optional<Proof> proof;
    if (release.proof)
        proof = KIVO_TRY(decode_proof(*release.proof));
    const Artifact artifact{release.project, release.version, release.digest, release.size,
                            proof ? &*proof : nullptr};
    return verify(agent, folders, registry, artifact, target, cancellation);
}

}  // namespace kivo::signing
