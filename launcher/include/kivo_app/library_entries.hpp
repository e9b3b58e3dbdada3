#pragma once

#include "kivo/launch.hpp"
#include "kivo_app/failure.hpp"
#include "kivo_app/record_store.hpp"
#include "kivo_app/registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

// The player's library as the page shows it: entries of the record store merged with the
// native releases of the shared library inventory.
namespace kivo::app {

/// The `library` action: stored entries (native ones only while still installed), then one
/// object per installed version without an entry, each with "historical", "pinned",
/// "channel" and "reclaimable_bytes" from the inventory.
[[nodiscard]] Outcome<nlohmann::json> list_library(std::string_view base_url, RecordStore& store);

/// The `pin` action: pins or unpins the active installation and the stored entry.
[[nodiscard]] Outcome<void> pin_entry(std::string_view base_url, RecordStore& store,
                                      std::string_view project, bool pin);

/// The `uninstall` action: with a version, removes that installation (and its shared entry);
/// without, deletes the project's entry and its older-layout folder when no entry shares it.
[[nodiscard]] Outcome<void> uninstall(std::string_view base_url,
                                      const std::filesystem::path& data_directory,
                                      RecordStore& store, std::string_view project,
                                      const std::optional<std::string>& version);

/// Deletes the older-layout folder ("installs"/digest in the data directory) of a removed
/// or replaced entry, unless its digest is malformed or another entry still names it.
[[nodiscard]] Outcome<void> remove_older_layout(const std::filesystem::path& data_directory,
                                                RecordStore& store, const nlohmann::json& entry);

/// The `play_local` action: the given version, else the active installation, else the
/// project's stored entry (shared or older layout), re-verified and opened.
[[nodiscard]] Outcome<void> play_local(std::string_view base_url,
                                       const std::filesystem::path& data_directory,
                                       RecordStore& store, std::string_view project,
                                       const std::optional<std::string>& version,
                                       const launch::Opener& opener);

/// The `bookmark` action: saves the release's web build as the project's library entry,
/// unless the project already has one; "pinned" unless the selector is "stable".
[[nodiscard]] Outcome<void> bookmark(const RegistryClient& registry, RecordStore& store,
                                     std::string_view project, std::string_view selector);

}  // namespace kivo::app
