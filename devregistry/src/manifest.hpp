#pragma once

#include "answer.hpp"
#include "kivo_devregistry/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::devregistry {

/// A release manifest that passed every check, in the form the registry stores.
struct CheckedManifest {
    nlohmann::json manifest;
    bool is_private = false;
};

/// Decodes a release manifest as sent: JSON, nested no deeper than a manifest ever is.
[[nodiscard]] Answer<nlohmann::json> decode_manifest(std::string_view body);

/// Checks a release manifest sent by the publisher of `name_space`: its shape, its limits,
/// that every blob it names was uploaded by that publisher with that size, that incremental
/// parts assemble into their archive, and that every signature proof is valid for its
/// package under a delegation of the project's root (`project_root`, the root of earlier
/// releases; any root when the project has signed nothing yet).
[[nodiscard]] Answer<CheckedManifest> check_manifest(Store& store, const std::string& name_space,
                                                     const std::string& project,
                                                     const std::string& version,
                                                     const nlohmann::json& input,
                                                     std::optional<std::string> project_root);

/// The release document served for a stored release.
[[nodiscard]] nlohmann::json release_document(const StoredRelease& release,
                                              const nlohmann::json& manifest);

/// True when the release has a native package, with or without a platform.
[[nodiscard]] bool has_native(const nlohmann::json& manifest);

/// The proofs of every native package of a stored manifest.
[[nodiscard]] std::vector<nlohmann::json> proofs_of(const nlohmann::json& manifest);

/// True for a relative web file path the registry serves: at most 512 bytes of UTF-8, "/"
/// between non-empty components, none starting with ".", no "\" and no control character.
[[nodiscard]] bool web_path_ok(std::string_view path);

}  // namespace kivo::devregistry
