#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::app::platform {

/// One file of the launcher page, compiled into the program compressed with Brotli.
struct Asset {
    /// "/index.html", "/app.js", …
    std::string_view path;
    std::string_view content_type;
    std::span<const unsigned char> compressed;
    std::size_t size;
};

/// Every embedded file of the page, including the scripts the window shell injects.
[[nodiscard]] std::span<const Asset> embedded_assets();

/// The asset served at `path` ("/" is "/index.html"), if there is one. The window shell's
/// own scripts (under "/shell/") are not served.
[[nodiscard]] const Asset* find_asset(std::string_view path);

/// The text of one script the window shell injects ("bridge.js", "emit.js"); empty when
/// there is no such script.
[[nodiscard]] std::string shell_script(std::string_view name);

/// The asset's original bytes; nothing when the compressed data is damaged.
[[nodiscard]] std::optional<std::string> decompress(const Asset& asset);

/// The content security policy sent with every asset.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'";

}  // namespace kivo::app::platform
