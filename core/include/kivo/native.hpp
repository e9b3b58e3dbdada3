#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

/// One native build listed under a release's "native_targets": members "proof", "parts",
/// "digest" and "size", in that order.
struct Blob {
    /// The signature proof of the build; absent when unsigned.
    std::optional<nlohmann::json> proof;
    /// The incremental archive parts; absent for a whole-file download.
    std::optional<nlohmann::json> parts;
    std::string digest;
    std::uint64_t size = 0;
};

/// The descriptor of one native build: members "proof", "parts", "schema", "project",
/// "version", "digest" and "size", in that order.
struct Release {
    std::optional<nlohmann::json> proof;
    std::optional<nlohmann::json> parts;
    /// Descriptor format; only 1 is accepted by the launcher.
    std::uint32_t schema = 0;
    std::string project;
    std::string version;
    std::string digest;
    std::uint64_t size = 0;
};

/// Native builds by target key, in ascending byte order of the keys.
using NativeTargets = std::map<std::string, Blob>;

/// Decodes a `Release`, member by member in declared order. Fails with a `Json` error
/// naming the first missing or mistyped member (e.g. `missing field "digest"`); members
/// it does not know are ignored.
[[nodiscard]] Result<Release> decode_release(const nlohmann::json& value);

/// Decodes a `Blob` the same way.
[[nodiscard]] Result<Blob> decode_blob(const nlohmann::json& value);

/// Decodes a "native_targets" object; a failing entry's message names its target key.
[[nodiscard]] Result<NativeTargets> decode_native_targets(const nlohmann::json& value);

/// The build chosen for a target: its descriptor and the target key it was listed under.
struct NativeChoice {
    Release release;
    std::string target;
};

/// Picks this machine's build (`target_key`) from `targets` and makes it a `Release` of
/// `project` and `version` (schema 1, "proof" and "parts" copied as they are). Fails with a
/// `Message` error of kind not_found, "No native package for KEY. Available: K1, K2", listing
/// every key.
[[nodiscard]] Result<NativeChoice> select_native(std::string_view project, std::string_view version,
                                                 const NativeTargets& targets);

}  // namespace kivo
