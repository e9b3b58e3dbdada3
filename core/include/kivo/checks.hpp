#pragma once

#include "kivo/error.hpp"
#include "kivo/target_key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

/// True when `text` is a label: 1 to 63 bytes of "a"-"z", "0"-"9" and "-", not starting
/// with "-".
[[nodiscard]] bool label_ok(std::string_view text) noexcept;

/// True when `text` is an exact version: three dot-separated pieces of 1 to 8 ASCII digits.
[[nodiscard]] bool version_ok(std::string_view text) noexcept;

/// The three numbers of a version, for ordering versions by them (1.10.0 after 1.9.0); a piece
/// that is missing or not a number counts as 0.
[[nodiscard]] std::array<std::uint64_t, 3> version_numbers(std::string_view version) noexcept;

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF).
[[nodiscard]] bool utf8_ok(std::string_view text) noexcept;

/// A character that text shown to players may not hold, and where it is.
struct ForbiddenCharacter {
    /// The Unicode scalar value.
    char32_t code = 0;
    /// Its place in the text, counted in characters from 1.
    std::size_t position = 0;
    /// True for a control character, false for a bidirectional override or isolate.
    bool control = false;
};

/// The first character of `text` (UTF-8) that a title or description shown to players may
/// not hold: a C0 control character (tab and line feed pass when `multi_line`), DEL, a C1
/// control character, or a bidirectional embedding, override or isolate (U+202A to U+202E,
/// U+2066 to U+2069), which could make the text read differently from what it holds. None
/// when there is no such character. Bytes that are not UTF-8 are the caller's to refuse
/// (`utf8_ok`); they are passed over here.
[[nodiscard]] std::optional<ForbiddenCharacter> forbidden_character(std::string_view text,
                                                                    bool multi_line) noexcept;

/// `text` as the front ends print it where a terminal or a script reads it (standard error,
/// tables, listings): every character that could end the line, move the cursor, send the
/// terminal a command or make the line read in another order is written as a visible escape,
/// and so is every byte that is not UTF-8, so the result is one line that shows what `text`
/// holds. Line feed, carriage return and tab become "\n", "\r" and "\t"; other C0 controls,
/// DEL and each byte that is not UTF-8 become "\x" and two lower-case hex digits; C1
/// controls, the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
/// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
/// (U+2028, U+2029) become "\u" and four. Everything else, a backslash too, is unchanged.
[[nodiscard]] std::string visible_text(std::string_view text);

/// Which letter cases a hexadecimal value may use. A digest that a download checks names
/// a cache file and is compared with what `digest` writes, so it is lowercase only.
/// Values that are decoded to bytes (keys) or only kept and passed on (installation ids,
/// install folder names) accept either case; the caller says which rule it applies.
enum class HexCase { lower, either };

/// True when `text` is exactly `length` hexadecimal characters of the allowed case.
[[nodiscard]] bool hex_ok(std::string_view text, std::size_t length, HexCase letters) noexcept;

/// True when `text` is a project reference: two labels joined by one "/".
[[nodiscard]] bool project_ok(std::string_view text) noexcept;

/// Checks a project reference ("namespace/name") and a release selector ("stable", "beta"
/// or an exact version), the project first. Fails with the `Input` errors "Expected
/// namespace/project" or "Expected a release version".
[[nodiscard]] Result<void> check_reference(std::string_view project, std::string_view selector);

/// The namespace of a checked project reference: the text before its first "/".
[[nodiscard]] std::string_view namespace_of(std::string_view project) noexcept;

/// True when `path` is `folder` or lies inside it, compared component by component; a
/// trailing separator on either side does not change the answer. Neither path is
/// resolved against the file system.
[[nodiscard]] bool path_within(const std::filesystem::path& path,
                               const std::filesystem::path& folder);

/// True when `path` is absolute and names a directory that exists (links followed).
[[nodiscard]] bool existing_absolute_directory(const std::filesystem::path& path) noexcept;

/// The target key of this machine: operating system, "-", processor, fixed when the build is
/// configured for the machine it is built for.
inline constexpr std::string_view target_key = build_target_key;

}  // namespace kivo
