/*
 * Turns a raw request target into path segments and decoded query parameters, answering 400 for
 * what does not fit. parse_target() cuts at the separators first and decodes query pieces with
 * percent_decode() afterwards, so an encoded separator stays data. allow_query() and query_value()
 * then work on the finished Target.
 */
#include "target.hpp"

#include "kivo/checks.hpp"

#include <algorithm>

namespace kivo::devregistry {

namespace {

// The value of one hex digit in either case, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" fails as 2 >= 2, "%41" passes and gives 4
            // * 16 + 1 = 65, "A".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Answer<Target> parse_target(std::string_view raw) {
    if (raw.empty() || raw.front() != '/' || raw.size() > target_cap ||
        raw.find('#') != std::string_view::npos)
        return refuse(400, "Malformed request target");
    Target target;
    const auto question = raw.find('?');
    std::string_view path = raw.substr(0, question);
    path.remove_prefix(1);
    // Empty segments are kept: "/" gives one empty segment, "/a/" gives "a" and an empty one.
    while (true) {
        const auto slash = path.find('/');
        target.segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (question == std::string_view::npos)
        return target;
    std::string_view query = raw.substr(question + 1);
    // A lone "?" or a trailing "&" passes, but "a=1&&b=2" has an empty pair and is refused.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Only the first "=" splits, so "k=a=b" has the value "a=b".
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            return refuse(400, "Malformed query");
        auto key = percent_decode(pair.substr(0, equals), true);
        auto value = percent_decode(pair.substr(equals + 1), true);
        // Checked after decoding, so "%0A" is caught. The cast keeps bytes from 0x80 up from
        // comparing as negative.
        if (!key || !value || !utf8_ok(*value) || std::ranges::any_of(*value, [](char c) {
                return static_cast<unsigned char>(c) < 0x20;
            }))
            return refuse(400, "Malformed query");
        // Compares decoded keys: "a=1&%61=2" is a repeat.
        if (!target.query.emplace(std::move(*key), std::move(*value)).second)
            return refuse(400, "Repeated query parameter");
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return target;
}

Answer<void> allow_query(const Target& target, std::span<const std::string_view> allowed) {
    for (const auto& [key, value] : target.query) {
        if (std::ranges::find(allowed, key) == allowed.end())
            return refuse(400, "Unexpected query parameter");
    }
    return {};
}

// "k=" gives an empty string, not nullopt.
std::optional<std::string> query_value(const Target& target, const std::string& key) {
    const auto found = target.query.find(key);
    if (found == target.query.end())
        return std::nullopt;
    return found->second;
}

}  // namespace kivo::devregistry
