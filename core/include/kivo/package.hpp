#pragma once

#include "kivo/checks.hpp"
#include "kivo/error.hpp"

#include <filesystem>
#include <string_view>

// A platform's package layout: what an unpacked native build must hold to be installed and
// started, and which path of it the library keeps. Every rule that differs between platforms
// is chosen here, by the target key; a new platform is a new `Layout` and its cases (the
// switches have no default, so a case left out does not compile).
namespace kivo::package {

enum class Layout {
    /// One top-level "<Name>.app" bundle with "Contents/Info.plist"; started by the system.
    macos_bundle,
    /// Exactly one executable regular file at the package root, other entries beside it;
    /// started directly, with the root as its working directory.
    linux_executable,
};

/// The layout of a target key's builds: a "macos-" key holds a bundle, any other key a Linux
/// package.
[[nodiscard]] constexpr Layout layout_of(std::string_view target) noexcept {
    return target.starts_with("macos-") ? Layout::macos_bundle : Layout::linux_executable;
}

/// The layout of this build's machine.
inline constexpr Layout native = layout_of(target_key);

/// The one executable regular file (not a link) at the root of a Linux package. Fails with
/// "Expected a Linux executable with execute permissions at the package root" when there is
/// none and "Expected one executable at the root of this Linux package" when there are more.
[[nodiscard]] Result<std::filesystem::path> root_executable(const std::filesystem::path& root);

/// The path the library keeps for the package unpacked into `root` (an install's "app"
/// folder), once its layout is checked: the ".app" bundle in it, or `root` itself for a Linux
/// package.
[[nodiscard]] Result<std::filesystem::path> entry_of(const std::filesystem::path& root,
                                                     Layout layout);

/// The unpacked root ("app" folder) that holds the installed path `installed`, the inverse of
/// `entry_of`: the bundle's parent, or the path itself for a Linux package. Empty when the
/// path cannot be one.
[[nodiscard]] std::filesystem::path root_of(const std::filesystem::path& installed, Layout layout);

}  // namespace kivo::package
