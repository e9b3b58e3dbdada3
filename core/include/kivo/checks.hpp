#pragma once

#include <string_view>

namespace kivo {

/// True when `text` is a label: 1 to 63 bytes of "a"-"z", "0"-"9" and "-", not starting
/// with "-".
[[nodiscard]] bool label_ok(std::string_view text) noexcept;

/// True when `text` is an exact version: three dot-separated pieces of 1 to 8 ASCII digits.
[[nodiscard]] bool version_ok(std::string_view text) noexcept;

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF).
[[nodiscard]] bool utf8_ok(std::string_view text) noexcept;

/// The target key of this machine: the launcher's builds are always for 64-bit Arm macOS.
inline constexpr std::string_view target_key = "macos-aarch64";

}  // namespace kivo
