// What a publication learns from the registry before its first upload: whether the version
// is taken, and whether players who trust the project's root could verify the release.
#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/signing.hpp"

#include "publish/attempts.hpp"

namespace kivo::publish {

namespace {

using nlohmann::json;

Error refused_read(Error error, const Publish& options) {
    return refusal::explain(std::move(error),
                            {refusal::Request::read, options.project, options.version});
}

// A read of a publication; a 404 answer is none.
Result<std::optional<http::Response>> read(const http::Agent& agent, const std::string& url,
                                           std::optional<std::string_view> key,
                                           const Publish& options) {
    http::Request request;
    request.url = url;
    request.body_cap = http::json_cap;
    if (key)
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*key));
    auto answer = send_with_attempts(agent, request);
    if (answer)
        return std::move(*answer);
    if (http::failed_status(answer.error()) == 404)
        return std::nullopt;
    return std::unexpected(refused_read(std::move(answer.error()), options));
}

// A version of the project that players can read, whose signing policy tells the project's
// root; none when the project has no public release.
Result<std::optional<std::string>> public_version(const http::Agent& agent, std::string_view prefix,
                                                  const Publish& options) {
    const auto history =
        KIVO_TRY(read(agent, registry::ProjectPaths::under(std::string(prefix)).history(),
                      std::nullopt, options));
    if (!history)
        return std::nullopt;
    const auto document = KIVO_TRY(parse_json(history->body));
    const auto releases = document.is_object() ? document.find("releases") : document.end();
    if (releases == document.end() || !releases->is_array())
        return std::nullopt;
    for (const auto& release : *releases) {
        const auto version = release.is_object() ? release.find("version") : release.end();
        if (version != release.end() && version->is_string() &&
            version_ok(version->get_ref<const std::string&>()))
            return version->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

Result<void> check_with_registry(const Publish& options, const http::Agent& agent,
                                 std::string_view prefix, std::optional<std::string_view> key) {
    const bool native = options.file || !options.native_target.empty();
    const bool signs = options.signing_key && options.delegation;
    // The root the release would be signed under, read before any request.
    std::optional<std::string> root;
    if (native && signs)
        root = KIVO_TRY(signing::read_delegation_file(*options.delegation)).root;

    const auto paths = registry::ProjectPaths::under(std::string(prefix));
    if (KIVO_TRY(read(agent, KIVO_TRY(paths.release(options.version)), key, options)))
        return std::unexpected(Error::message("Version " + options.version + " of " +
                                              options.project + " already exists")
                                   .with_failure_kind(FailureKind::conflict));
    if (!native)
        return {};

    // Players pin the root of the project's policy when they first install; a release they
    // cannot verify under that root would fail every install.
    const auto version = KIVO_TRY(public_version(agent, prefix, options));
    if (!version)
        return {};
    auto policy = signing::read_policy(agent, KIVO_TRY(paths.signing_policy(*version)));
    if (!policy)
        return std::unexpected(refused_read(std::move(policy.error()), options));
    if (!policy->delegation)
        return {};
    if (!root)
        return std::unexpected(
            Error::message(
                "Releases of " + options.project +
                " are signed: this native release must be signed with a release key delegated by "
                "the project's root")
                .with_failure_kind(FailureKind::invalid_input));
    if (*root != policy->delegation->root)
        return std::unexpected(
            Error::message("The delegation is from another root than the one players trust for " +
                           options.project)
                .with_failure_kind(FailureKind::invalid_input));
    return {};
}

}  // namespace kivo::publish
