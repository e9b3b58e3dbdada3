// The catalogue page scanner against the JSON parser: whatever the scanner accepts, the
// parser must accept too, as an object whose "games" is an array, and each entry the scanner
// keeps must be exactly what the parser's value of it writes; the cursor must be the parser's
// "next" when that is a string. A scanner that gives up is always right (the caller parses).
// And the count of a page's values, which skips strings by searching for their quotes, is
// the count of a plain walk through every byte.

#include "catalog_page.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// The values `more_values_than` counts, byte by byte: 1, and each ",", ":" and "[" outside
// strings.
std::size_t counted_values(std::string_view text) {
    std::size_t values = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':' || c == '[') {
            ++values;
        }
    }
    return values;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t values = counted_values(text);
    if (!kivo::client::catalog_page::more_values_than(text, values - 1) ||
        kivo::client::catalog_page::more_values_than(text, values))
        std::abort();
    const auto page = kivo::client::catalog_page::scan(text, kivo::limits::catalogue_page);
    if (!page)
        return 0;
    const auto parsed = kivo::parse_json(text);
    if (!parsed || !parsed->is_object())
        std::abort();
    const auto games = parsed->find("games");
    if (games == parsed->end() || !games->is_array() || games->size() != page->games.size())
        std::abort();
    for (std::size_t i = 0; i < page->games.size(); ++i)
        if ((*games)[i].dump() != page->games[i])
            std::abort();
    const auto next = parsed->find("next");
    const bool string_next = next != parsed->end() && next->is_string();
    if (string_next != page->next.has_value() ||
        (string_next && next->get_ref<const std::string&>() != *page->next))
        std::abort();
    return 0;
}
