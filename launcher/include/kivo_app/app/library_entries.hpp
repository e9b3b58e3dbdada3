#pragma once

#include "kivo/launch.hpp"
#include "kivo/library.hpp"
#include "kivo_app/store/launcher_lock.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The player's library as the page shows it: entries of the record store merged with the
// native releases of the shared library inventory.
namespace kivo::app {

/// One game of the player's library, stored as a record of kind "library" under its
/// project. Three kinds, told apart by their members:
/// * a web entry (written by `bookmark`): metadata, web, pinned;
/// * a native entry (written by `install`): "shared" true, the installed path, digest,
///   channel and size of an installation in the shared library inventory;
/// * an older-layout entry, written by earlier launchers and still played and removed: not
///   shared, its path names an application folder "installs"/digest in the data directory.
/// Members are optional as stored; a member of another JSON type than expected, and any
/// member not named here, stays in `other`, so an entry is written back as it was read.
struct LibraryEntry {
    std::string project;
    std::optional<std::string> version;
    std::optional<nlohmann::json> metadata;
    std::optional<nlohmann::json> web;
    std::optional<bool> pinned;
    std::optional<bool> shared;
    std::optional<std::string> path;
    std::optional<std::string> digest;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> size;
    /// Members added by the listing: an installed version that is not the active one, and
    /// what removing the installation would free.
    std::optional<bool> historical;
    std::optional<std::uint64_t> reclaimable_bytes;
    nlohmann::json other = nlohmann::json::object();

    /// Reads a stored entry; never fails (see `other`).
    [[nodiscard]] static LibraryEntry from_json(const nlohmann::json& value);
    /// The stored form: the members present, in byte order of their names.
    [[nodiscard]] nlohmann::json to_json() const;

    /// Sets the version from a registry answer; one that is not a string is kept as it came.
    void set_version(const nlohmann::json& value);

    [[nodiscard]] bool is_shared() const { return shared.value_or(false); }
    /// True for an entry of the same project and version in the shared library.
    [[nodiscard]] bool names_installed(std::string_view project_, std::string_view version_) const;
    /// True when the entry records `installed` as it is: its version, digest and path.
    [[nodiscard]] bool records(const library::Installed& installed) const;
};

/// The native entry of an installation as the inventory records it: "project", "version",
/// "path", "digest", "pinned", "channel" (null when the inventory has none) and "shared"
/// true. The one place an entry takes those facts from the inventory, for the install's new
/// entry and for its answer when it went in beside a pinned version. Fails when the path is
/// not valid UTF-8.
[[nodiscard]] Outcome<LibraryEntry> native_entry(const library::Installed& installed);

/// The folder of older-layout installations inside the data directory.
inline constexpr std::string_view older_layout_folder = "installs";

/// The versions of `project` the library holds, in version order.
[[nodiscard]] std::vector<std::string> installed_versions(const library::Library& library,
                                                          std::string_view project);

/// A version asked of the library that it does not hold, in words naming what it holds:
/// "a/b has no 2.0.0 installed; installed: 1.0.0 and 1.1.0", or for a channel "Name an
/// installed version, not the stable channel: a/b has 1.0.0 installed"; nothing when no
/// version of the project is installed.
[[nodiscard]] std::optional<std::string>
not_installed(const library::Library& library, std::string_view project, std::string_view version);

/// A damaged install's failure with the way out the Library offers: "Invalid or damaged
/// installation of P V: repair it from the Library, or run kivo-launcher action '…'"; any
/// other failure as it is.
[[nodiscard]] Failure offering_repair(Failure failure, std::string_view project,
                                      std::string_view version);

/// The `library` action: stored entries (native ones only while still installed), then one
/// object per installed version without an entry, each with "historical", "pinned",
/// "channel" and "reclaimable_bytes" from the inventory, and every entry with its game's
/// "play_seconds" and "last_played" (`add_play_members`).
[[nodiscard]] Outcome<nlohmann::json> list_library(const Folders& folders,
                                                   std::string_view base_url, RecordStore& store);

/// The `pin` action: pins or unpins the active installation and the stored entry.
[[nodiscard]] Outcome<void> pin_entry(const LauncherLock::Held& held, const Folders& folders,
                                      std::string_view base_url, RecordStore& store,
                                      std::string_view project, bool pin);

/// The `uninstall` action: with a version, removes that installation (and its shared entry);
/// without, deletes the project's entry and its older-layout folder when no entry shares it.
[[nodiscard]] Outcome<void> uninstall(const LauncherLock::Held& held, const Folders& folders,
                                      std::string_view base_url,
                                      const std::filesystem::path& data_directory,
                                      RecordStore& store, std::string_view project,
                                      const std::optional<std::string>& version);

/// Deletes the older-layout folder of a removed or replaced entry, unless its digest is
/// malformed or another entry still names it.
[[nodiscard]] Outcome<void> remove_older_layout(const std::filesystem::path& data_directory,
                                                RecordStore& store, const LibraryEntry& entry);

/// The `play_local` action: the given version, else the active installation, else the
/// project's stored entry (shared or older layout), re-verified and opened. Answers the
/// version played, when known.
[[nodiscard]] Outcome<std::optional<std::string>>
play_local(const LauncherLock::Held& held, const Folders& folders, std::string_view base_url,
           const std::filesystem::path& data_directory, RecordStore& store,
           std::string_view project, const std::optional<std::string>& version,
           const launch::Opener& opener);

/// The `bookmark` action: saves the release's web build as the project's library entry,
/// unless the project already has one; "pinned" unless the selector is "stable".
[[nodiscard]] Outcome<void> bookmark(const LauncherLock::Held& held,
                                     const client::RegistryClient& registry, RecordStore& store,
                                     std::string_view project, std::string_view selector);

}  // namespace kivo::app
