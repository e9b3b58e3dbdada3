/*
 * Turns project names, versions, digests and rollout options into addresses of registry resources,
 * and answers a bad part with an input error instead of an address. ProjectPaths checks the
 * project once in of() and then hangs each resource on its stored base, while the free functions
 * return paths that start with a slash, which at() can join to a registry's base. Nothing is
 * escaped here, so the checks decide what text may enter an address.
 */
#include "kivo/registry_paths.hpp"

#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo/url.hpp"

#include <algorithm>

namespace kivo::registry {

namespace {

Result<void> check_project(std::string_view project) {
    if (!project_ok(project))
        return std::unexpected(Error::input("Expected namespace/project"));
    return {};
}

Result<void> check_version(std::string_view version) {
    if (!version_ok(version))
        return std::unexpected(Error::input("Expected a release version"));
    return {};
}

// Lowercase only, so a digest has a single spelling in blob and part addresses; the same digits in
// upper case are refused.
Result<void> check_digest(std::string_view digest) {
    if (!hex_ok(digest, 64, HexCase::lower))
        return std::unexpected(Error::input("Expected a SHA-256 digest"));
    return {};
}

// "/vN/PROJECT/WHAT/VERSION", the form of the older resources.
Result<std::string> versioned(std::string_view api, std::string_view project, std::string_view what,
                              std::string_view version) {
    KIVO_TRY(check_project(project));
    KIVO_TRY(check_version(version));
    std::string path;
    path.append("/").append(api).append("/").append(project);
    path.append("/").append(what).append("/").append(version);
    return path;
}

}  // namespace

// Adds no separator of its own, so the path must bring its leading slash, as those from the free
// functions below do.
std::string at(std::string_view base_url, std::string_view path) {
    return std::string(url::registry_base(base_url)) + std::string(path);
}

Result<ProjectPaths> ProjectPaths::of(std::string_view project, std::string_view base_url) {
    KIVO_TRY(check_project(project));
    return ProjectPaths(url::project_base(base_url, project));
}

ProjectPaths ProjectPaths::under(std::string project_base) {
    return ProjectPaths(std::move(project_base));
}

Result<std::string> ProjectPaths::release(std::string_view selector) const {
    // A channel name passes without the version check. Text that is neither a channel nor a
    // version fails with the message about a release version.
    if (!parse_channel(selector))
        KIVO_TRY(check_version(selector));
    return base_ + "/release/" + std::string(selector);
}

// With promote true the address equals the one release() gives for this version; with false
// "?promote=0" follows it.
Result<std::string> ProjectPaths::manifest(std::string_view version, bool promote) const {
    KIVO_TRY(check_version(version));
    return base_ + "/release/" + std::string(version) + (promote ? "" : "?promote=0");
}

std::string ProjectPaths::history() const {
    return base_ + "/releases";
}

Result<std::string> ProjectPaths::signing_policy(std::string_view version) const {
    KIVO_TRY(check_version(version));
    return base_ + "/signing?version=" + std::string(version);
}

std::string ProjectPaths::receipt() const {
    return base_ + "/receipt";
}

Result<std::string> ProjectPaths::rollout(std::string_view action,
                                          std::optional<std::string_view> version,
                                          std::optional<std::uint8_t> percent) const {
    // Checks each option by itself: the action only for its label form, and not which options go
    // together. rollout::manage settles both before it calls this, and another caller has to do
    // the same.
    if (!label_ok(action) || (version && !version_ok(*version)) || (percent && *percent > 100))
        return std::unexpected(Error::input("Invalid rollout options"));
    std::string address = base_ + "/rollout?action=" + std::string(action);
    if (version)
        address.append("&version=").append(*version);
    // Tests for presence, not for zero: a share of 0 is sent as "&percent=0". std::to_string
    // writes the number, where appending the byte itself would add a character.
    if (percent)
        address += "&percent=" + std::to_string(*percent);
    return address;
}

std::string ProjectPaths::analytics() const {
    return base_ + "/analytics";
}

Result<std::string> ProjectPaths::blob(std::string_view digest) const {
    KIVO_TRY(check_digest(digest));
    return base_ + "/blob/" + std::string(digest);
}

Result<std::string> legacy_release(std::string_view project, std::string_view version) {
    return versioned("v1", project, "release", version);
}

Result<std::string> artifact(std::string_view project, std::string_view version,
                             std::optional<std::string_view> target) {
    auto path = KIVO_TRY(versioned("v1", project, "artifact", version));
    if (target) {
        if (!limits::platform_key_ok(*target))
            return std::unexpected(Error::input("Expected a platform key"));
        path.append("?target=").append(*target);
    }
    return path;
}

Result<std::string> artifact_part(std::string_view project, std::string_view version,
                                  std::optional<std::string_view> target, std::string_view digest) {
    auto path = KIVO_TRY(artifact(project, version, target));
    KIVO_TRY(check_digest(digest));
    // artifact() has opened a query exactly when a target was given, so the separator follows from
    // that: "?target=T&part=D" with a target, "?part=D" without.
    path.append(target ? "&part=" : "?part=").append(digest);
    return path;
}

Result<std::string> stable_choice(std::string_view project, std::string_view version) {
    return versioned("v1", project, "rollback", version);
}

Result<std::string> account(std::string_view name_space, std::string_view action) {
    if (!label_ok(name_space))
        return std::unexpected(Error::input("Invalid namespace"));
    // A closed list: a new account action has to be added here before a path can be built for it.
    constexpr std::string_view actions[] = {"signup", "rotate", "revoke", "recover"};
    if (std::ranges::find(actions, action) == std::end(actions))
        return std::unexpected(Error::input("Unknown account action"));
    std::string path = "/v2/publishers/";
    path.append(name_space).append("/").append(action);
    return path;
}

Result<std::string> catalogue_page(std::string_view after) {
    // An empty cursor skips the check and still appears, as a bare "&after="; any other must have
    // the form of a project.
    if (!after.empty() && !project_ok(after))
        return std::unexpected(Error::input("Invalid catalog cursor"));
    return "/v2/games?limit=" + std::to_string(limits::catalogue_page) +
           "&after=" + std::string(after);
}

Result<std::string> game_page(std::string_view project, std::string_view version) {
    KIVO_TRY(check_project(project));
    KIVO_TRY(check_version(version));
    return "/games/" + std::string(project) + "?version=" + std::string(version);
}

}  // namespace kivo::registry
