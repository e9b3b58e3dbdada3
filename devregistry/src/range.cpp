/*
 * Decides how much of a body of known size a Range header asks for. choose_range splits the header
 * at '=' and '-', trims each piece and lets number read the positions. Text it cannot use gives
 * the default choice, the whole body; a well-formed range that selects no byte is unsatisfiable.
 * Otherwise the range is cut to fit the body.
 */
#include "range.hpp"

#include <charconv>
#include <optional>

namespace kivo::devregistry {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A whole decimal number of digits only; nothing for an empty or overlong text.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    // from_chars stops at the first other character, hence the test of end: 12a is refused. So is
    // a value too large for 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool unit_is_bytes(std::string_view unit) {
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if ((unit[i] | 0x20) != bytes[i])
            return false;
    }
    return true;
}

}  // namespace

RangeChoice choose_range(std::string_view header, std::uint64_t size) noexcept {
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !unit_is_bytes(trimmed(header.substr(0, equals))))
        return {};
    const auto spec = trimmed(header.substr(equals + 1));
    const auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return {};
    const auto first_text = trimmed(spec.substr(0, dash));
    const auto last_text = trimmed(spec.substr(dash + 1));
    if (first_text.empty()) {
        // "-N": the last N bytes.
        const auto length = number(last_text);
        if (!length)
            return {};
        // Settles size 0 here, so size - 1 below cannot wrap. For 1000 bytes, -200 gives 800 to
        // 999 and -5000 gives 0 to 999.
        if (*length == 0 || size == 0)
            return {RangeChoice::unsatisfiable};
        return {RangeChoice::part, *length >= size ? 0 : size - *length, size - 1};
    }
    const auto first = number(first_text);
    // An open end counts as the largest number and is cut to the last byte below: 900- of 1000
    // bytes gives 900 to 999.
    const auto last =
        last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(last_text);
    if (!first || !last || *last < *first)
        return {};
    if (*first >= size)
        return {RangeChoice::unsatisfiable};
    return {RangeChoice::part, *first, *last >= size ? size - 1 : *last};
}

}  // namespace kivo::devregistry
