#include "kivo_client/registry.hpp"
#include "kivo_client/environment.hpp"

#include "catalog_page.hpp"

#include "kivo/cancel.hpp"
#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/rollout.hpp"

#include <cstdlib>
#include <vector>

namespace kivo::client {

namespace {

using nlohmann::json;

// A page that holds more entries than the launcher asked for.
std::unexpected<Failure> too_many_entries() {
    return fail("Catalog too large: a page holds more than " +
                    std::to_string(limits::catalogue_page) + " entries",
                FailureKind::too_large);
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1";
}

// The registry answered a read with 404: it has no such thing.
bool not_found(const Failure& failure) {
    return failure.kind() == FailureKind::not_found;
}

Failure unknown_game(std::string_view project) {
    return Failure("No game named " + std::string(project) + " on this registry",
                   FailureKind::not_found);
}

}  // namespace

RegistryClient::RegistryClient(std::string base_url, RegistryTiming timing)
    : base_url_(std::move(base_url)), timing_(timing) {}

Outcome<RegistryClient> RegistryClient::from_environment() {
    std::string text(default_registry);
    if (auto value = environment_text("KIVO_LAUNCHER_REGISTRY"))
        text = std::move(*value);
    return from_base_url(std::move(text));
}

Outcome<RegistryClient> RegistryClient::from_base_url(std::string text) {
    const auto url = KIVO_TRY(url::Url::parse(text));
    // One trailing "/" is how a browser writes an origin; it names the same registry, so the
    // base URL (and with it the key store's and the sandbox's names) drops it.
    if (text.ends_with('/') && url.origin() + "/" == text)
        text.pop_back();
    // Only a bare origin, written exactly as it serialises, names a registry.
    if (url.origin() != text)
        return fail("Unsupported registry", FailureKind::invalid_input);
    if (text != default_registry && !(url.scheme() == "http" && loopback_host(url.host())))
        return fail("Unsupported registry", FailureKind::invalid_input);
    return RegistryClient(std::move(text));
}

RegistryClient RegistryClient::with_folders(Folders folders) && {
    folders_ = std::move(folders);
    return std::move(*this);
}

bool RegistryClient::development() const noexcept {
    return base_url_.starts_with("http://");
}

Outcome<std::string> RegistryClient::get_text(std::string_view path,
                                              const Cancellation* cancellation,
                                              std::uint64_t body_cap) const {
    http::Request request;
    request.method = http::Method::Get;
    request.url = base_url_ + std::string(path);
    request.body_cap = body_cap;
    request.timeout = timing_.timeout;
    // The id lets the registry answer this installation consistently during a rollout of
    // the stable channel; no other read carries it.
    if (path.ends_with("/release/" + std::string(channel_name(Channel::stable))))
        request.headers.emplace_back("X-Kivo-Installation",
                                     KIVO_TRY(rollout::installation_id(folders_)));

    auto response = http::send_with_retries(agent_, request,
                                            {.attempts = 3,
                                             .first_wait = timing_.first_wait,
                                             .growth = 2,
                                             .on = http::RetryOn::network_and_io,
                                             .cancellation = cancellation});
    if (!response)
        return std::unexpected(Failure(std::move(response).error()));
    return std::move(response->body);
}

Outcome<json> RegistryClient::get_json(std::string_view path,
                                       const Cancellation* cancellation) const {
    return KIVO_TRY(parse_json(KIVO_TRY(get_text(path, cancellation))));
}

Outcome<json> RegistryClient::release(std::string_view project, std::string_view selector,
                                      const Cancellation* cancellation) const {
    KIVO_TRY(check_reference(project, selector));
    const auto paths = KIVO_TRY(registry::ProjectPaths::of(project));
    auto read = get_json(KIVO_TRY(paths.release(selector)), cancellation);
    // A release the registry does not have: say whether the game itself is unknown, from its
    // history, rather than "http status: 404".
    if (!read && not_found(read.error())) {
        auto known = get_text(paths.history(), cancellation);
        if (!known && not_found(known.error()))
            return std::unexpected(unknown_game(project));
        if (known) {
            const std::string name(project), asked(selector);
            return fail(version_ok(selector)
                            ? name + " has no release " + asked + " on this registry"
                            : name + " has no " + asked + " release on this registry",
                        FailureKind::not_found);
        }
    }
    auto answer = KIVO_TRY(std::move(read));
    const json* version = json_member(answer, "version");
    if (version == nullptr || !version->is_string())
        return fail("Missing version");
    const auto& exact = version->get_ref<const std::string&>();
    const json* named = json_member(answer, "project");
    const bool right_project =
        named != nullptr && named->is_string() && named->get_ref<const std::string&>() == project;
    const bool right_version = version_ok(exact) && (parse_channel(selector) || selector == exact);
    if (!right_project || !right_version)
        return fail("Invalid release response");
    return answer;
}

Outcome<Catalog> RegistryClient::catalog() const {
    Catalog catalog;
    std::string& text = catalog.entries.text;
    // Room for the largest catalogue at once: only the part written takes memory, and the
    // text never moves, where a growing string would copy itself into one of twice its size.
    text.reserve(limits::catalogue_bytes);
    text += '[';
    std::string cursor;
    for (std::size_t pages = 1;; ++pages) {
        if (pages > limits::catalogue_pages)
            return fail("Catalog too large: more than " + std::to_string(limits::catalogue_pages) +
                            " pages",
                        FailureKind::too_large);
        auto got = get_text(KIVO_TRY(registry::catalogue_page(cursor)), nullptr,
                            limits::catalogue_page_bytes);
        if (!got && got.error().kind() == FailureKind::too_large)
            return std::unexpected(std::move(got.error()).context("Catalog too large"));
        const auto body = KIVO_TRY(std::move(got));
        // Before anything is built from it: parsing makes some hundred bytes of every value.
        if (catalog_page::more_values_than(body, limits::catalogue_page_values))
            return fail("Catalog too large: a page holds more than " +
                            std::to_string(limits::catalogue_page_values) + " values",
                        FailureKind::too_large);
        // A page written as the registry writes it is scanned and its entries' text kept as
        // it is; any other goes through the parser, for its messages and to be written again.
        auto page = catalog_page::scan(body, limits::catalogue_page);
        json parsed;
        std::vector<std::string> rewritten;
        if (!page) {
            parsed = KIVO_TRY(parse_json(body));
            const json* games = json_member(parsed, "games");
            if (games == nullptr || !games->is_array())
                return fail("Invalid catalog");
            if (games->size() > limits::catalogue_page)
                return too_many_entries();
            page.emplace();
            rewritten.reserve(games->size());
            for (const auto& entry : *games)
                page->games.emplace_back(rewritten.emplace_back(KIVO_TRY(dump_json(entry))));
            if (const json* next = json_member(parsed, "next");
                next != nullptr && next->is_string())
                page->next = next->get_ref<const std::string&>();
        }
        // The page's entries, a comma before each but the very first, and the closing
        // bracket must fit.
        std::uint64_t adding = 1;
        for (const auto entry : page->games)
            adding += entry.size() + 1;
        if (catalog.size == 0 && !page->games.empty())
            --adding;
        if (text.size() + adding > limits::catalogue_bytes)
            return fail("Catalog too large: more than " + limits::in_mib(limits::catalogue_bytes),
                        FailureKind::too_large);
        for (const auto entry : page->games) {
            if (catalog.size++ != 0)
                text += ',';
            text += entry;
        }

        if (!page->next) {
            text += ']';
            return catalog;
        }
        const std::string_view after = *page->next;
        KIVO_TRY(check_reference(after, channel_name(Channel::stable)));
        // A strictly rising cursor is what ends the paging against any finite registry.
        if (after <= cursor)
            return fail("Invalid catalog cursor");
        cursor = after;
    }
}

Outcome<json> RegistryClient::history(std::string_view project) const {
    KIVO_TRY(check_reference(project, channel_name(Channel::stable)));
    auto read = get_json(KIVO_TRY(registry::ProjectPaths::of(project)).history());
    if (!read && not_found(read.error()))
        return std::unexpected(unknown_game(project));
    return read;
}

Outcome<url::Url> RegistryClient::game_link(std::string_view project,
                                            std::string_view version) const {
    KIVO_TRY(check_reference(project, version));
    if (!version_ok(version))
        return fail("Select an exact version", FailureKind::invalid_input);
    std::string site(default_site);
    if (development()) {
        const auto setting = KIVO_TRY(with_context(environment_text("KIVO_LAUNCHER_SITE"),
                                                   "Set the local game preview origin"));
        const auto preview = KIVO_TRY(url::Url::parse(setting));
        if (preview.scheme() != "http" || !loopback_host(preview.host()))
            return fail("Use a loopback preview");
        site = preview.origin();
    }
    return KIVO_TRY(url::Url::parse(site + KIVO_TRY(registry::game_page(project, version))));
}

Outcome<NativeBuilds> RegistryClient::native_builds(const json& document, std::string_view project,
                                                    std::string_view version,
                                                    const Cancellation* cancellation) const {
    NativeBuilds builds;
    const json* targets = json_member(document, "native_targets");
    const json* native = json_member(document, "native");
    if (targets != nullptr && targets->is_object() && !targets->empty()) {
        builds.targets = KIVO_TRY(decode_native_targets(*targets));
    } else if (native != nullptr && native->is_boolean() && native->get<bool>()) {
        const auto legacy =
            KIVO_TRY(get_json(KIVO_TRY(registry::legacy_release(project, version)), cancellation));
        builds.legacy = KIVO_TRY(decode_release(legacy));
    }
    return builds;
}

Outcome<NativeRelease> RegistryClient::native_release(std::string_view project,
                                                      std::string_view selector,
                                                      const Cancellation* cancellation) const {
    auto document = KIVO_TRY(release(project, selector, cancellation));
    // `release` has checked that "version" is an exact version.
    const std::string version = document["version"].get<std::string>();

    auto builds = KIVO_TRY(native_builds(document, project, version, cancellation));
    Release build;
    std::optional<std::string> target;
    if (!builds.targets.empty()) {
        auto choice = KIVO_TRY(select_native(project, version, builds.targets));
        build = std::move(choice.release);
        target = std::move(choice.target);
    } else if (builds.legacy) {
        build = std::move(*builds.legacy);
    } else {
        return fail("No native release", FailureKind::not_found);
    }
    if (build.project != project || build.version != version || build.schema != 1)
        return fail("Invalid native release");
    return NativeRelease{std::move(document), std::move(build), std::move(target)};
}

}  // namespace kivo::client
