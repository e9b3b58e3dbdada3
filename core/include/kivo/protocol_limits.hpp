#pragma once

// The limits of the registry protocol, one table for both sides of the wire: the publisher
// checks them before anything is sent and the development registry again on what arrives.
// Messages that state a limit are built from these figures, so a limit changes here alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace kivo::limits {

inline constexpr std::uint64_t mebibyte = 1048576;

/// The largest native package, and the largest file of a web build, as uploaded and as
/// downloaded: 64 MiB, that size itself allowed.
inline constexpr std::uint64_t package_bytes = 64 * mebibyte;
/// The most bytes all files of one web build may have together: 128 MiB.
inline constexpr std::uint64_t web_build_bytes = 128 * mebibyte;
/// The most files one web build may have.
inline constexpr std::size_t web_file_count = 1024;
/// The longest relative path of a web file, in bytes of UTF-8.
inline constexpr std::size_t web_path_bytes = 512;
/// The largest release manifest as sent: 1 MiB, that size itself allowed.
inline constexpr std::uint64_t manifest_bytes = 1 * mebibyte;
/// The longest external web build URL the registry stores, in bytes.
inline constexpr std::size_t web_url_bytes = 2048;
/// The most catalogue entries in one page, which is also what the launcher asks for.
inline constexpr std::size_t catalogue_page = 100;
/// The largest catalogue page: 2 MiB, that size itself allowed. A page of 100 entries whose
/// store texts are all as long as allowed, in four-byte characters, takes some 1.1 MiB.
inline constexpr std::uint64_t catalogue_page_bytes = 2 * mebibyte;
/// The most JSON values one catalogue page may hold (members of objects and items of arrays,
/// at any depth): some 250 for each of 100 entries, where an entry has about a dozen. It
/// bounds what reading a page builds, some hundred bytes for each value.
inline constexpr std::size_t catalogue_page_values = 25'000;
/// The most pages the launcher reads of one catalogue, and so at most 100,000 entries.
inline constexpr std::size_t catalogue_pages = 1000;
/// The most bytes of one whole catalogue as the launcher hands it on: 48 MiB, some 500
/// bytes for each of 100,000 entries, where an entry with a short description takes 300.
inline constexpr std::uint64_t catalogue_bytes = 48 * mebibyte;

/// A store text and the most characters (Unicode scalar values) it may have.
struct MetadataField {
    std::string_view name;
    std::size_t characters;
};

/// The store texts, in the order they are checked.
inline constexpr MetadataField metadata_fields[] = {
    {"title", 100}, {"description", 1000}, {"controls", 500}, {"cover", 2048}};

/// The platform keys a native package may be published for, compared exactly.
inline constexpr std::string_view platform_keys[] = {"macos-aarch64", "macos-x86_64",
                                                     "linux-aarch64", "linux-x86_64"};

/// The most characters of the store text `field`; 0 for a name that is none.
[[nodiscard]] constexpr std::size_t metadata_characters(std::string_view field) noexcept {
    const auto found = std::ranges::find(metadata_fields, field, &MetadataField::name);
    return found == std::end(metadata_fields) ? 0 : found->characters;
}

/// True for one of `platform_keys`.
[[nodiscard]] constexpr bool platform_key_ok(std::string_view key) noexcept {
    return std::ranges::find(platform_keys, key) != std::end(platform_keys);
}

/// The platform keys as messages list them: "macos-aarch64, macos-x86_64, …".
[[nodiscard]] inline std::string platform_key_list() {
    std::string text;
    for (const auto key : platform_keys)
        text.append(text.empty() ? "" : ", ").append(key);
    return text;
}

/// What a native package for the platform `key` must hold, in the words publishers are told:
/// the rule the archive check applies to macOS keys and to every other (Linux) key.
[[nodiscard]] constexpr std::string_view platform_package_rule(std::string_view key) noexcept {
    return key.starts_with("macos-")
               ? "one top-level .app bundle with an executable in Contents/MacOS"
               : "exactly one executable (execute bit set) at the package root, its other "
                 "files beside it";
}

/// The refusal of a key that is none of `platform_keys`, naming the valid ones.
[[nodiscard]] inline std::string unsupported_platform(std::string_view key) {
    return "Unsupported platform " + std::string(key) + "; the platform keys are " +
           platform_key_list();
}

/// A size of whole mebibytes as messages write it: "64 MiB".
[[nodiscard]] inline std::string in_mib(std::uint64_t bytes) {
    return std::to_string(bytes / mebibyte) + " MiB";
}

}  // namespace kivo::limits
