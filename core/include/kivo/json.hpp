#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kivo {

/// Parses JSON text; invalid JSON, including invalid UTF-8, gives a `Json` error that
/// names the problem and where it is.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

/// The compact form of `value`: no whitespace, non-ASCII written as UTF-8. Fails with a
/// `Json` error when a string in it is not valid UTF-8.
template <typename Json>
[[nodiscard]] Result<std::string> dump_json(const Json& value);

/// The text of a JSON library exception without its internal "[json.exception…] " tag.
[[nodiscard]] std::string json_error_text(const nlohmann::json::exception& error);

extern template Result<std::string> dump_json(const nlohmann::json&);
extern template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
