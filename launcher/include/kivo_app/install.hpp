#pragma once

#include "kivo_app/failure.hpp"
#include "kivo_app/record_store.hpp"
#include "kivo_app/registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace kivo::app {

/// The `install` action, run while "library.lock" is held: resolves this machine's native
/// build of `project` for `selector`, downloads and verifies it, activates it in the shared
/// library (channel "beta" for the selector "beta", else "stable") and records it as the
/// project's library entry, whose replaced predecessor has its older-layout folder cleaned
/// up. When a pinned other version stays active, answers with that version instead and
/// leaves the store alone. Failures of the steps pass through unchanged.
[[nodiscard]] Outcome<nlohmann::json> install(const RegistryClient& registry,
                                              const std::filesystem::path& data_directory,
                                              RecordStore& store, std::string_view project,
                                              std::string_view selector, bool pin);

}  // namespace kivo::app
