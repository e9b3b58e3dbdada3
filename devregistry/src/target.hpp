#pragma once

#include "answer.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::devregistry {

/// The longest request target accepted.
inline constexpr std::size_t target_cap = 4096;

/// A request target split into its path segments and its query.
struct Target {
    std::vector<std::string> segments;  // raw, still percent-encoded
    std::map<std::string, std::string> query;
};

/// Strict percent-decoding: a "%" must be followed by two hex digits. With `plus_is_space`
/// (query strings) a "+" stands for a space.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

/// Splits a request target ("/a/b?k=v&…"). Refuses targets that are not a path, are too long
/// or carry a fragment, and queries with malformed or repeated parameters or values that are
/// not UTF-8 or hold control characters.
[[nodiscard]] Answer<Target> parse_target(std::string_view raw);

/// Refuses a query parameter that is not in `allowed`.
[[nodiscard]] Answer<void> allow_query(const Target& target,
                                       std::span<const std::string_view> allowed);
[[nodiscard]] inline Answer<void> allow_query(const Target& target,
                                              std::initializer_list<std::string_view> allowed) {
    return allow_query(target, std::span(allowed.begin(), allowed.size()));
}

/// The decoded value of a query parameter, when present.
[[nodiscard]] std::optional<std::string> query_value(const Target& target, const std::string& key);

}  // namespace kivo::devregistry
