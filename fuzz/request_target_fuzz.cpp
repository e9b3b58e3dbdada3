// The development registry's reading of request targets and Range headers. Any text is split
// into path segments and query parameters, its segments percent-decoded, and read as a Range
// header for bodies of a few sizes. No input may crash them; a parsed query holds only UTF-8
// values without control characters; a chosen range always lies inside the body.

#include "kivo/checks.hpp"
#include "range.hpp"
#include "target.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace kivo::devregistry;

void check_target(std::string_view text) {
    const auto target = parse_target(text);
    if (!target) {
        if (target.error().status != 400 || target.error().message.empty())
            std::abort();
        return;
    }
    if (target->segments.empty() || text.size() > target_cap)
        std::abort();
    for (const auto& segment : target->segments) {
        if (segment.find('/') != std::string::npos)
            std::abort();
        (void)percent_decode(segment, false);
    }
    for (const auto& [key, value] : target->query) {
        if (!kivo::utf8_ok(value) ||
            std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            std::abort();
        if (query_value(*target, key) != value)
            std::abort();
    }
    (void)allow_query(*target, {"version", "target", "part"});
}

void check_range(std::string_view header, std::uint64_t size) {
    const auto choice = choose_range(header, size);
    if (choice.kind == RangeChoice::part && (choice.first > choice.last || choice.last >= size))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_target(text);
    for (const std::uint64_t body : {0ull, 1ull, 1000ull, ~0ull})
        check_range(text, body);
    return 0;
}
