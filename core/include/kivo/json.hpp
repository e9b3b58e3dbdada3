#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

/// How deep `parse_json` lets arrays and objects nest. The JSON library parses without
/// recursion, but copying, comparing and writing a document recurse once per level.
inline constexpr std::size_t max_json_depth = 512;

/// A place in a JSON text: 1-based line, and 1-based column within that line.
struct JsonPosition {
    std::size_t line;
    std::size_t column;
};

/// Where the first array or object of `text` opens deeper than `limit`, if any. Brackets
/// inside strings do not count, and a closing bracket without an opening one is ignored;
/// whether the text is JSON at all is left to the parser.
[[nodiscard]] std::optional<JsonPosition> json_too_deep(std::string_view text,
                                                        std::size_t limit) noexcept;

/// The same for a parsed value: where its compact text (as `dump_json` writes it) would open
/// its first array or object deeper than `limit`, found without writing that text and with
/// no recursion deeper than `limit`.
[[nodiscard]] std::optional<JsonPosition> json_value_too_deep(const nlohmann::json& value,
                                                              std::size_t limit);

/// The `Json` error `parse_json` gives for a text that nests too deep at `at`.
[[nodiscard]] Error json_too_deep_error(JsonPosition at);

/// Parses JSON text; invalid JSON, including invalid UTF-8, gives a `Json` error that
/// names the problem and where it is. Arrays and objects nested more than
/// `max_json_depth` deep are refused the same way.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

/// JSON text already in the compact form `dump_json` writes, handed on as it is rather than
/// parsed and written again.
struct JsonText {
    std::string text;
    friend bool operator==(const JsonText&, const JsonText&) = default;
};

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

/// The `Json` error of `invalid_type_text`.
[[nodiscard]] Error json_invalid_type(const nlohmann::json& value, std::string_view expected,
                                      std::string_view member);

/// Success for an object; otherwise the `Json` error `invalid type: DESCRIPTION, expected
/// WHAT` (`what` as "a release" or "struct Release").
[[nodiscard]] Result<void> json_expect_object(const nlohmann::json& value, std::string_view what);

/// The member `name` of `object`, or null when it is absent or `object` is no object.
[[nodiscard]] const nlohmann::json* json_member(const nlohmann::json& object,
                                                std::string_view name);

/// A copy of the member `name` of `object`, or a JSON null when there is none.
[[nodiscard]] nlohmann::json json_member_or_null(const nlohmann::json& object,
                                                 std::string_view name);

/// The member `name` of `object`; fails with the `Json` error `missing field "NAME"`.
[[nodiscard]] Result<const nlohmann::json*> json_required(const nlohmann::json& object,
                                                          std::string_view name);

/// The string member `name` of `object`; fails as `json_required` does, or with the
/// `invalid_type_text` of "a string".
[[nodiscard]] Result<std::string> json_required_string(const nlohmann::json& object,
                                                       std::string_view name);

/// The boolean member `name` of `object`; fails as `json_required` does, or with the
/// `invalid_type_text` of "a boolean".
[[nodiscard]] Result<bool> json_required_bool(const nlohmann::json& object, std::string_view name);

/// The string member `name` of `object`: absent or null give nothing, another type fails
/// with the `invalid_type_text` of "a string".
[[nodiscard]] Result<std::optional<std::string>> json_optional_string(const nlohmann::json& object,
                                                                      std::string_view name);

/// The text of a JSON library exception without its internal "[json.exception…] " tag.
[[nodiscard]] std::string json_error_text(const nlohmann::json::exception& error);

extern template Result<std::string> dump_json(const nlohmann::json&);
extern template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
