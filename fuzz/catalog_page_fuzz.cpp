// The catalogue page scanner against the JSON parser: whatever the scanner accepts, the
// parser must accept too, as an object whose "games" is an array, and each entry the scanner
// keeps must be exactly what the parser's value of it writes; the cursor must be the parser's
// "next" when that is a string. A scanner that gives up is always right (the caller parses).

#include "catalog_page.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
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
