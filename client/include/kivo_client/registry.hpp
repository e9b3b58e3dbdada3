#pragma once

#include "kivo/cache.hpp"
#include "kivo/http.hpp"
#include "kivo/json.hpp"
#include "kivo/key_store.hpp"
#include "kivo/native.hpp"
#include "kivo/url.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::client {

/// The registry the launcher talks to unless KIVO_LAUNCHER_REGISTRY names a development
/// registry, and the public game site that serves its web builds.
inline constexpr std::string_view default_registry = "https://registry.kivo.example";
inline constexpr std::string_view default_site = "https://play.kivo.example";

/// A release's native build for this machine, as `RegistryClient::native_release` found it.
struct NativeRelease {
    /// The release document, unchanged.
    nlohmann::json document;
    /// The descriptor of the build to download.
    Release release;
    /// The target key it is listed under; absent for a legacy descriptor.
    std::optional<std::string> target;
};

/// The native builds a release has: its platform builds when it lists any, else its
/// platform-free build (the legacy descriptor), else none.
struct NativeBuilds {
    /// The builds listed under "native_targets", by target key.
    NativeTargets targets;
    /// The descriptor of the platform-free build, when there are no platform builds.
    std::optional<Release> legacy;
};

/// The catalogue: every entry in the order received, as one compact JSON array (the text
/// `dump_json` writes for it), and how many entries it holds.
struct Catalog {
    JsonText entries;
    std::size_t size = 0;
};

/// How long registry requests and the waits between their attempts take.
struct RegistryTiming {
    /// The overall limit of one request.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    /// The wait after a first failed attempt; it doubles after the second.
    std::chrono::milliseconds first_wait = std::chrono::milliseconds(250);
};

/// The client of the registry service: its base URL (an origin without a trailing "/")
/// and the shared HTTP agent. Copies share the agent's connection pool; every operation
/// blocks until the registry answers and may run on several threads at once.
class RegistryClient {
  public:
    /// The client of the default registry.
    RegistryClient() : RegistryClient(std::string(default_registry)) {}
    /// A client of `base_url` taken as given (`from_environment` is what checks it).
    explicit RegistryClient(std::string base_url, RegistryTiming timing = {});

    /// The client of KIVO_LAUNCHER_REGISTRY, or of the default registry when it is unset or
    /// not Unicode. Only the default registry and "http" origins on localhost or 127.0.0.1
    /// are accepted, written as their origin serialises, with or without one trailing "/"
    /// (the base URL never has it); fails with the URL parser's message or "Unsupported
    /// registry".
    [[nodiscard]] static Outcome<RegistryClient> from_environment();

    /// The client of `text` under the same rules as `from_environment`.
    [[nodiscard]] static Outcome<RegistryClient> from_base_url(std::string text);

    /// The same client, keeping its installation id (sent with reads of the stable channel)
    /// under `folders`; without them a stable read fails with "HOME is required to cache
    /// releases".
    [[nodiscard]] RegistryClient with_folders(Folders folders) &&;

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    [[nodiscard]] const Folders& folders() const noexcept { return folders_; }
    [[nodiscard]] const http::Agent& agent() const noexcept { return agent_; }
    /// True for a development registry (an "http://" base URL).
    [[nodiscard]] bool development() const noexcept;

    /// GETs base URL + `path` and decodes the answer as JSON. I/O failures, time-outs and
    /// statuses 500–599 are tried again twice, after 250 and 500 ms; the body is capped at
    /// 8 MiB. Reads of "…/release/stable" carry the installation id. Once `cancellation` is
    /// set, the request or the wait before the next attempt stops with "Install cancelled".
    [[nodiscard]] Outcome<nlohmann::json>
    get_json(std::string_view path, const Cancellation* cancellation = nullptr) const;

    /// The release document of `project` for `selector` ("stable", "beta" or an exact
    /// version), checked to be the release asked for. Fails with "Missing version" or
    /// "Invalid release response" besides the failures of `get_json`; a release the registry
    /// does not have (404) with "No game named P on this registry" when the project's history
    /// is not there either, else "P has no release V on this registry" or "P has no stable
    /// release on this registry" (all `not_found`).
    [[nodiscard]] Outcome<nlohmann::json> release(std::string_view project,
                                                  std::string_view selector,
                                                  const Cancellation* cancellation = nullptr) const;

    /// Every catalogue entry, page after page, in the order received. Fails with
    /// "Invalid catalog" or "Invalid catalog cursor", and with "Catalog too large: …" (kind
    /// `too_large`) past the limits of `kivo::limits`: more pages than `catalogue_pages`, a
    /// page of more entries than `catalogue_page`, more values than `catalogue_page_values` or
    /// more bytes than `catalogue_page_bytes`,
    /// or a catalogue text of more than `catalogue_bytes`; drops what it had gathered.
    /// Entries the registry already writes in compact form pass through without being parsed
    /// into values; others are parsed and written again.
    [[nodiscard]] Outcome<Catalog> catalog() const;

    /// The release history document of `project`; "No game named P on this registry"
    /// (`not_found`) when the registry does not have it.
    [[nodiscard]] Outcome<nlohmann::json> history(std::string_view project) const;

    /// The link to a release's web build on the game site; a development registry uses
    /// KIVO_LAUNCHER_SITE, read anew each time. Fails with "Select an exact version",
    /// "Set the local game preview origin: …", "Use a loopback preview" or the URL parser's
    /// message.
    [[nodiscard]] Outcome<url::Url> game_link(std::string_view project,
                                              std::string_view version) const;

    /// The release document and this machine's native build of it: from "native_targets"
    /// when it lists any, else the legacy descriptor when "native" is true. Fails with
    /// "No native release", "Invalid native release", the "No native package for …"
    /// message or the decoder's message. Both reads stop once `cancellation` is set, as in
    /// `get_json`.
    [[nodiscard]] Outcome<NativeRelease>
    native_release(std::string_view project, std::string_view selector,
                   const Cancellation* cancellation = nullptr) const;

    /// Which native builds the release `document` of `project` at the exact `version` has,
    /// decided for every caller here (an install choosing this machine's build, a change of
    /// stable or a rollout checking that players can verify each): the decoded
    /// "native_targets" when it is an object listing any, else, when "native" is true, the
    /// legacy descriptor read from the registry as `get_json` reads, else none. Fails with
    /// the decoder's message or the read's failure.
    [[nodiscard]] Outcome<NativeBuilds>
    native_builds(const nlohmann::json& document, std::string_view project,
                  std::string_view version, const Cancellation* cancellation = nullptr) const;

    /// Makes `version` the stable version of `project` if stable is still `previous` (none
    /// when absent), as a fresh read of the history shows; then the publisher key of the
    /// namespace from `keys` authorises one PUT of the change, and the history read after it
    /// is the result (release_management.cpp). Nothing guards the time between that read and
    /// the change.
    ///
    /// Before the change, players who trust the project's root must be able to verify every
    /// native build of `version` under its signing policy (the decision of an install,
    /// `signing::decide`, by a player who pinned the policy's root; nothing is pinned here).
    ///
    /// Fails with "Expected namespace/project", "Expected a release version", "Select an
    /// exact version", the failures of `history`, "Stable changed; refresh and confirm again"
    /// and "Connect a publisher key first" (nothing sent after the history read), "Version V
    /// of P cannot be made stable: players who trust the project's root could not verify its
    /// KEY build" with the install's reason as cause, the registry's refusal of the change in
    /// words (`refusal::explain`), and the failures of the history read after it (the change
    /// stands).
    [[nodiscard]] Outcome<nlohmann::json> select(std::string_view project, std::string_view version,
                                                 const std::optional<std::string>& previous,
                                                 key_store::KeyStore& keys) const;

  private:
    // `get_json` without the decoding: the answer's body, of at most `body_cap` bytes.
    [[nodiscard]] Outcome<std::string> get_text(std::string_view path,
                                                const Cancellation* cancellation = nullptr,
                                                std::uint64_t body_cap = http::json_cap) const;

    std::string base_url_;
    RegistryTiming timing_;
    http::Agent agent_;
    Folders folders_;
};

}  // namespace kivo::client
