#pragma once

#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Typed reading of JSON objects sent by the page. Messages name the member and what was
// expected, e.g. `invalid type: number, expected a string for "title"`.
namespace kivo::app::decode {

/// Fails unless `value` is an object; `what` names the expected record.
[[nodiscard]] Outcome<void> expect_object(const nlohmann::json& value, std::string_view what);

/// A required string member: missing, null or another type fails.
[[nodiscard]] Outcome<std::string> required_string(const nlohmann::json& object,
                                                   std::string_view name);
/// A required boolean member.
[[nodiscard]] Outcome<bool> required_bool(const nlohmann::json& object, std::string_view name);
/// An optional string member: absent or null give nothing, another type fails.
[[nodiscard]] Outcome<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                                  std::string_view name);
/// An optional integer member that must lie within [0, 255].
[[nodiscard]] Outcome<std::optional<std::uint8_t>> optional_u8(const nlohmann::json& object,
                                                               std::string_view name);
/// A string member that defaults to "" when absent; null or another type fails.
[[nodiscard]] Outcome<std::string> string_or_empty(const nlohmann::json& object,
                                                   std::string_view name);
/// An array of strings that defaults to empty when absent.
[[nodiscard]] Outcome<std::vector<std::string>> string_list(const nlohmann::json& object,
                                                            std::string_view name);
/// An object of string values that defaults to empty when absent.
[[nodiscard]] Outcome<std::map<std::string, std::string>> string_map(const nlohmann::json& object,
                                                                     std::string_view name);

}  // namespace kivo::app::decode
