/*
 * Ties a registry client to the publishing calls: the project's paths are built first from the
 * client's base URL, and a failure there returns before the agent is used.
 */
#include "kivo_client/publication.hpp"

#include "kivo/json.hpp"
#include "kivo/registry_paths.hpp"

namespace kivo::client {

namespace {

Result<registry::ProjectPaths> paths_of(const RegistryClient& registry, std::string_view project) {
    return registry::ProjectPaths::of(project, registry.base_url());
}

}  // namespace

Result<void> check_publication(const RegistryClient& registry, const publish::Publish& options,
                               std::optional<std::string_view> key) {
    const auto paths = KIVO_TRY(paths_of(registry, options.project));
    return publish::check_with_registry(options, registry.agent(), paths.base(), key);
}

Result<void> publish_plan(const RegistryClient& registry, const publish::Plan& plan,
                          std::string_view key, const publish::UploadProgress& progress) {
    // The project is read from the plan itself, so the paths cannot name a different one than the
    // plan's options.
    const auto paths = KIVO_TRY(paths_of(registry, plan.options().project));
    return publish::publish_release(plan, registry.agent(), paths.base(), key, progress);
}

Result<nlohmann::json> published_release(const RegistryClient& registry, std::string_view project,
                                         std::string_view version, std::string_view key) {
    const auto paths = KIVO_TRY(paths_of(registry, project));
    http::Request request;
    request.url = KIVO_TRY(paths.release(version));
    request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
    request.body_cap = http::json_cap;
    // Sent once, without the retries or the client's timeout that `RegistryClient::get_text`
    // applies.
    const auto stored = KIVO_TRY(registry.agent().send(request));
    // Any JSON value is returned, object or not; callers must check its project and version
    // themselves.
    return parse_json(stored.body);
}

}  // namespace kivo::client
