/*
 * Decides whether names, versions, paths and text from elsewhere have an acceptable form, and
 * makes text fit to show. The functions keep no state; apart from the directory test, which asks
 * the file system, they look only at their arguments. Project and reference checks are built from
 * the label, channel and version rules. The strict UTF-8 decoder serves both validation and
 * escaping, while the search for forbidden characters decodes leniently by itself.
 */
#include "kivo/checks.hpp"
#include "kivo/channel.hpp"

#include <charconv>
#include <sys/stat.h>

namespace kivo {

namespace {

bool hex_digit(char c, HexCase letters) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
        return true;
    return letters == HexCase::either && c >= 'A' && c <= 'F';
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (no overlong forms,
// surrogates or values past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence(const unsigned char* bytes, std::size_t left) noexcept {
    // Needs at least one byte: the lead is read before `left` is looked at.
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 could only begin overlong forms, so two-byte leads start at 0xc2; stray
    // continuation bytes and leads above 0xf4 fall through to 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;  // no overlong forms
        if (lead == 0xed)
            high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first so that a sequence cut off by the end of the text is never read
    // past it.
    if (left < length || bytes[1] < low || bytes[1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (bytes[k] < 0x80 || bytes[k] > 0xbf)
            return 0;
    return length;
}

// The scalar value of a well-formed sequence of `length` bytes.
char32_t utf8_value(const unsigned char* bytes, std::size_t length) noexcept {
    // The shift leaves the lead's payload bits: masks 0x1f, 0x0f and 0x07 for two, three and four
    // bytes. For e2 80 ae, the lead gives 2, then 0x80, then 0x202e.
    char32_t c = length == 1 ? bytes[0] : bytes[0] & (0x3f >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (bytes[k] & 0x3f);
    return c;
}

// C0 and C1 controls and DEL.
bool control_character(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The bidirectional embeddings, overrides and isolates, which reorder the text after them.
bool reordering_character(char32_t c) noexcept {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// A path's components without the empty one that a trailing separator adds.
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
    auto text = path.native();
    // Stops at one character, so the root stays "/".
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

}  // namespace

bool hex_ok(std::string_view text, std::size_t length, HexCase letters) noexcept {
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!hex_digit(c, letters))
            return false;
    return true;
}

bool project_ok(std::string_view text) noexcept {
    const auto slash = text.find('/');
    // Splits at the first slash; a second one lands in the right-hand label, which refuses it, so
    // "a/b/c" fails.
    return slash != std::string_view::npos && label_ok(text.substr(0, slash)) &&
           label_ok(text.substr(slash + 1));
}

Result<void> check_reference(std::string_view project, std::string_view selector) {
    if (!project_ok(project))
        return std::unexpected(Error::input("Expected namespace/project"));
    if (!parse_channel(selector) && !version_ok(selector))
        return std::unexpected(Error::input("Expected a release version"));
    return {};
}

std::string_view namespace_of(std::string_view project) noexcept {
    return project.substr(0, project.find('/'));
}

bool existing_absolute_directory(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // `stat` follows symbolic links, so a link to a directory passes; a failed lookup counts as no
    // directory.
    return path.is_absolute() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compares whole components, so "/a/bc" is not within "/a/b", while a folder is within itself.
    // A trailing slash left on `folder` would add an empty last component that "/a/b/c" could not
    // match.
    const auto inner = without_trailing_separator(path);
    const auto outer = without_trailing_separator(folder);
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in)
        if (in == inner.end() || *in != *out)
            return false;
    return true;
}

bool label_ok(std::string_view text) noexcept {
    if (text.empty() || text.size() > 63)
        return false;
    if (text.front() == '-')
        return false;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::array<std::uint64_t, 3> version_numbers(std::string_view version) noexcept {
    // Parts that are missing or do not start with a digit stay 0: "1.20" gives {1, 20, 0}. Numeric
    // parts let 1.10.0 order after 1.9.0, which comparing text would not.
    std::array<std::uint64_t, 3> parts{};
    for (auto& part : parts) {
        const auto dot = version.find('.');
        const auto piece = version.substr(0, dot);
        std::from_chars(piece.data(), piece.data() + piece.size(), part);
        version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
    }
    return parts;
}

bool version_ok(std::string_view text) noexcept {
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Eight digits keep each part below 100,000,000, so `version_numbers` cannot overflow on
        // an accepted version. The empty-piece test refuses "1..2" and "1.2.".
        if (++pieces > 3 || piece.empty() || piece.size() > 8)
            return false;
        for (char c : piece)
            if (c < '0' || c > '9')
                return false;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return pieces == 3;
}

bool utf8_ok(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(bytes + i, text.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string visible_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(bytes + i, text.size() - i);
        // The 0 for a malformed sequence is only a filler; the branch below tests `length` first
        // and escapes the raw byte.
        const char32_t c = length == 0 ? 0 : utf8_value(bytes + i, length);
        if (length == 0 || c < 0x20 || c == 0x7f) {
            const unsigned char b = bytes[i];
            if (b == '\n')
                shown += "\\n";
            else if (b == '\r')
                shown += "\\r";
            else if (b == '\t')
                shown += "\\t";
            else
                shown += {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
            // Only one byte is consumed, so decoding resumes at the next one and valid text after
            // a bad byte is still shown.
            ++i;
            continue;
        }
        if (control_character(c) || reordering_character(c) || c == 0x061c || c == 0x200e ||
            c == 0x200f || c == 0x2028 || c == 0x2029)
            shown +=
                {'\\',        'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf],
                 hex[c & 0xf]};
        else
            shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}

std::optional<ForbiddenCharacter> forbidden_character(std::string_view text,
                                                      bool multi_line) noexcept {
    // Counts characters rather than bytes and is reported from 1: in "é" followed by U+202E the
    // result is 2, although the byte offset is also 2 when counted from 0.
    std::size_t position = 0;
    for (std::size_t i = 0; i < text.size(); ++position) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (lead >= 0x80 && lead < 0xc0) {
            ++i;  // not UTF-8: the caller refuses it
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x3f >> (length - 1));
        // The bound on `i + k` keeps a sequence cut short at the end from being read past the
        // text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += length;
        const bool line_break = c == '\t' || c == '\n';
        // Multi-line text may hold tabs and newlines, but a carriage return is still refused, and
        // reordering characters are refused in either mode.
        const bool control = control_character(c) && !(multi_line && line_break);
        const bool direction = reordering_character(c);
        if (control || direction)
            return ForbiddenCharacter{c, position + 1, control};
    }
    return std::nullopt;
}

}  // namespace kivo
