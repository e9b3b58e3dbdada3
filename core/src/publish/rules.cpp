// The rules of what a release may hold that the publisher and the development registry
// both apply: store texts and the limits of a web build with their messages.
#include "kivo/checks.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo/publish.hpp"

#include <cstdio>

namespace kivo::publish {

namespace {

// Unicode White_Space, as the store counts a blank text.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Between 1 and `limit` Unicode scalar values, not all of them white space.
bool text_fits(std::string_view text, std::size_t limit) {
    if (!utf8_ok(text))
        return false;
    std::size_t count = 0;
    bool blank = true;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3f >> (length - 1));
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        blank = blank && white_space(c);
        i += length;
    }
    return count >= 1 && count <= limit && !blank;
}

}  // namespace

std::optional<std::string> metadata_problem(std::string_view field, std::string_view text) {
    const std::size_t limit = limits::metadata_characters(field);
    if (!text_fits(text, limit))
        return "The " + std::string(field) + " must contain 1 to " + std::to_string(limit) +
               " characters";
    if (field == "cover")
        return std::nullopt;
    // What players read must say what it holds: no terminal escapes, no hidden returns, no
    // text that runs backwards. Line breaks suit the longer texts only.
    if (const auto found = forbidden_character(text, field != "title")) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found->code));
        return "The " + std::string(field) + " must not contain " +
               (found->control ? "control characters" : "bidirectional overrides") + " (" + code +
               " at character " + std::to_string(found->position) + ")";
    }
    return std::nullopt;
}

std::string printable_path(std::string_view path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        unsigned code = c;
        if (c == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(path[i + 1]) <= 0x9f) {
            code = static_cast<unsigned char>(path[++i]);
        } else if (c >= 0x20 && c != 0x7f) {
            text.push_back(path[i]);
            continue;
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
        text += escaped;
    }
    return text;
}

std::string web_limit_message(WebLimit limit, std::string_view path, std::uint64_t figure) {
    const std::string name(path), number = std::to_string(figure);
    switch (limit) {
    case WebLimit::file_size:
        return "Web build exceeds the " + limits::in_mib(limits::package_bytes) +
               "/file limit: " + name + " has " + number + " bytes";
    case WebLimit::build_size:
        return "Web build exceeds the " + limits::in_mib(limits::web_build_bytes) +
               "/build limit: with " + name + " it has " + number + " bytes";
    case WebLimit::file_count:
        return "Web build exceeds the " + std::to_string(limits::web_file_count) +
               "-file limit: " + name + " is file " + number;
    }
    return name;
}

}  // namespace kivo::publish
