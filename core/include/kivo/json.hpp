#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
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

/// How decoder messages name a JSON value: its type, with the value itself for scalars
/// (`object`, `array`, `null`, `string "x"`, `boolean true`, `integer 5`, `number 1.5`).
[[nodiscard]] std::string describe_json(const nlohmann::json& value);

/// The decoder message for a member of the wrong type:
/// `invalid type: integer 5, expected a string for "title"`.
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                                            std::string_view member);

/// True when `value` holds arrays and objects nested more than `levels` deep, `value` itself
/// being the first level. It walks without recursion, so any parsed document is safe to ask
/// about, unlike copying, comparing or writing one, which recurse once per level.
[[nodiscard]] bool nested_deeper_than(const nlohmann::json& value, std::size_t levels);

/// The text of a JSON library exception without its internal "[json.exception…] " tag.
[[nodiscard]] std::string json_error_text(const nlohmann::json::exception& error);

extern template Result<std::string> dump_json(const nlohmann::json&);
extern template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
