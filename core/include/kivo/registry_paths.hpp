#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Where the registry serves each of its resources: every registry URL, in the client, the
/// core and the development registry's own seeding, is built here. Each builder checks the
/// parts it is given (a project reference, an exact version or a channel, a digest, a target
/// key) and refuses what is not one with an `Input` error, so no outside text can change
/// which resource a request names. Every part is checked to an alphabet that URLs carry as
/// it is (lowercase letters, digits, "-", "_", "." and the one "/" of a project reference),
/// so nothing needs percent-encoding and the paths are what the registry has always been
/// sent.
namespace kivo::registry {

/// A registry base URL (without its trailing "/"s, `url::registry_base`) followed by `path`.
[[nodiscard]] std::string at(std::string_view base_url, std::string_view path);

/// A project's own resources, under "/v2/PROJECT".
class ProjectPaths {
  public:
    /// The project's resources under `base_url` (trailing "/"s dropped; empty for paths
    /// from the registry's root). Fails with "Expected namespace/project".
    [[nodiscard]] static Result<ProjectPaths> of(std::string_view project,
                                                 std::string_view base_url = {});
    /// The resources under a project base made before (`url::project_base`), as publishing
    /// is handed it; the base is taken as it is.
    [[nodiscard]] static ProjectPaths under(std::string project_base);

    /// BASE/v2/PROJECT.
    [[nodiscard]] const std::string& base() const noexcept { return base_; }

    /// The release document of a selector ("stable", "beta" or an exact version):
    /// ".../release/SELECTOR". Fails with "Expected a release version".
    [[nodiscard]] Result<std::string> release(std::string_view selector) const;
    /// Where a release manifest is put: ".../release/VERSION", "?promote=0" when it must not
    /// become stable. Fails with "Expected a release version" unless `version` is exact.
    [[nodiscard]] Result<std::string> manifest(std::string_view version, bool promote) const;
    /// The release history: ".../releases".
    [[nodiscard]] std::string history() const;
    /// The signing policy of an exact version: ".../signing?version=VERSION".
    [[nodiscard]] Result<std::string> signing_policy(std::string_view version) const;
    /// Where a finished download is reported: ".../receipt".
    [[nodiscard]] std::string receipt() const;
    /// A rollout read or change: ".../rollout?action=ACTION", then "&version=V" and
    /// "&percent=N" when given. Fails with "Invalid rollout options" unless the action is a
    /// label, the version exact and the share at most 100.
    [[nodiscard]] Result<std::string> rollout(std::string_view action,
                                              std::optional<std::string_view> version,
                                              std::optional<std::uint8_t> percent) const;
    /// The publisher's download statistics: ".../analytics".
    [[nodiscard]] std::string analytics() const;
    /// A content-addressed upload: ".../blob/DIGEST" (64 lowercase hex digits). Fails with
    /// "Expected a SHA-256 digest".
    [[nodiscard]] Result<std::string> blob(std::string_view digest) const;

  private:
    explicit ProjectPaths(std::string base) : base_(std::move(base)) {}

    std::string base_;
};

/// The legacy descriptor of a native build: "/v1/PROJECT/release/VERSION".
[[nodiscard]] Result<std::string> legacy_release(std::string_view project,
                                                 std::string_view version);

/// A native archive: "/v1/PROJECT/artifact/VERSION", "?target=KEY" for a platform build.
/// Fails with "Expected a platform key" for a key that is none of `limits::platform_keys`.
[[nodiscard]] Result<std::string> artifact(std::string_view project, std::string_view version,
                                           std::optional<std::string_view> target);

/// One part of an incremental archive: the archive's path and "part=DIGEST".
[[nodiscard]] Result<std::string> artifact_part(std::string_view project, std::string_view version,
                                                std::optional<std::string_view> target,
                                                std::string_view digest);

/// A change of the stable version: "/v1/PROJECT/rollback/VERSION".
[[nodiscard]] Result<std::string> stable_choice(std::string_view project, std::string_view version);

/// A publisher account action ("signup", "rotate", "revoke", "recover") on a namespace:
/// "/v2/publishers/NAMESPACE/ACTION". Fails with "Invalid namespace" or "Unknown account
/// action".
[[nodiscard]] Result<std::string> account(std::string_view name_space, std::string_view action);

/// A page of the catalogue after the entry `after` (empty for the first page):
/// "/v2/games?limit=N&after=AFTER", N being `limits::catalogue_page`. Fails with "Invalid
/// catalog cursor" unless `after` is empty or a project reference.
[[nodiscard]] Result<std::string> catalogue_page(std::string_view after);

/// A release's web build on the game site (not the registry): "/games/PROJECT?version=V".
[[nodiscard]] Result<std::string> game_page(std::string_view project, std::string_view version);

}  // namespace kivo::registry
