#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kivo {

/// Parses JSON text; invalid JSON, including invalid UTF-8, gives a `Json` error that
/// names the problem and where it is. Arrays and objects nested more than 512 deep are
/// refused the same way.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

/// The compact form of `value`: no whitespace, non-ASCII written as UTF-8. Fails with a
/// `Json` error when a string in it is not valid UTF-8.
template <typename Json>
[[nodiscard]] Result<std::string> dump_json(const Json& value);

/// How decoder messages name a JSON value: its type, with the value itself for scalars
/// (`object`, `array`, `null`, `string "x"`, `boolean true`, `integer 5`, `number 1.5`).
[[nodiscard]] std::string describe_json(const nlohmann::json& value);

/// The decoder message for a member of the wrong type:
/// `invalid type: integer 5, expected a string for "title"`.
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                                            std::string_view member);

/// The text of a JSON library exception without its internal "[json.exception…] " tag.
[[nodiscard]] std::string json_error_text(const nlohmann::json::exception& error);

extern template Result<std::string> dump_json(const nlohmann::json&);
extern template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
