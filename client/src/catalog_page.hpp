#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::client::catalog_page {

/// One catalogue page read without building its values: each entry of "games" as it stands
/// in the page, and the "next" cursor when it is a string.
struct Page {
    std::vector<std::string_view> games;
    std::optional<std::string_view> next;
};

/// The page in `text` when it is an object whose "games" is an array of at most
/// `max_entries` entries already written exactly as `nlohmann::json::dump()` writes them (no
/// spaces, members in key order, integers, plain escapes) and nothing in the page needs more
/// than this scanner knows. Any other text gives nothing, valid or not: the caller then
/// parses the page in full, which gives the same result for a page this accepts and the
/// parser's own messages otherwise (or finds the entries too many).
[[nodiscard]] std::optional<Page> scan(std::string_view text, std::size_t max_entries);

/// True when `text` may hold more than `limit` JSON values: every value but the first follows
/// a ",", a ":" or an opening "[" outside strings, so this counts those, whatever the text
/// is. Cheap enough to run before the page is scanned or parsed.
[[nodiscard]] bool more_values_than(std::string_view text, std::size_t limit) noexcept;

}  // namespace kivo::client::catalog_page
