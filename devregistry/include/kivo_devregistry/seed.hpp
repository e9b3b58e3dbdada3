#pragma once

#include "kivo/error.hpp"
#include "kivo_devregistry/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::devregistry {

/// One file of a tar archive built in memory.
struct TarEntry {
    std::string path;  // ends with "/" for a directory
    std::uint32_t mode = 0644;
    std::string data;
};

/// A ustar archive of the entries, in order, with fixed owners and times so that the same
/// entries always give the same bytes.
[[nodiscard]] std::string tar_archive(const std::vector<TarEntry>& entries);

/// The bytes compressed as gzip with a fixed header (no name, no time).
[[nodiscard]] Result<std::string> gzip(std::string_view bytes);

/// The sample native game's application archive (a gzip-compressed tar of one ".app"
/// bundle whose executable is a shell script) for one version.
[[nodiscard]] Result<std::string> drift_lane_archive(std::string_view version);

/// The sample native game's Linux package for one version: a gzip-compressed tar of the
/// game's executable at the root and its data files beside it ("race.txt", which differs
/// between versions, and "track.txt", which does not).
[[nodiscard]] Result<std::string> drift_lane_linux_package(std::string_view version);

/// Publishes the sample games through the registry's own protocol: fernhill/kestrel, a web
/// game (stable 1.0.0 and a newer 1.1.0), and copperleaf/drift-lane, a native game with a Linux
/// package for this build's target key (on a Linux build) and an application bundle for
/// macos-aarch64 (stable 1.0.0 and a newer 1.1.0), each signed and cut into an incremental archive.
/// The sample's root and release keys are kept in `keys_directory` (made on first use, owner-only)
/// so that its root stays the same from one run to the next. Each sample's namespace is claimed by
/// the seeding; its publisher key is written to "seed-publishers.json" (owner-only) in the data
/// directory. A namespace claimed already is left alone. Progress goes to `log`.
[[nodiscard]] Result<void> seed(Registry& registry, const std::filesystem::path& data_directory,
                                const std::filesystem::path& keys_directory, std::ostream& log);

}  // namespace kivo::devregistry
