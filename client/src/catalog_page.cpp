#include "catalog_page.hpp"

#include <cstddef>
#include <cstring>

namespace kivo::client::catalog_page {

namespace {

// Catalogue entries are shallow; anything deeper is left to the parser, limit and message.
constexpr int max_depth = 64;

// A strict recogniser of the JSON the parser accepts, narrowed wherever matching the parser
// exactly would take more than a few lines (fractions, exponents, surrogate escapes, keys
// with escapes): there it gives up and the caller parses. In "compact" mode, used for the
// entries, it also gives up on anything `dump()` would write differently, so an entry's
// bytes can go out unchanged.
class Scanner {
  public:
    Scanner(std::string_view text, std::size_t max_entries)
        : p_(text.data()), end_(text.data() + text.size()), max_entries_(max_entries) {}

    std::optional<Page> page() {
        Page page;
        bool games = false;
        bool next = false;
        skip_space();
        if (!at('{'))
            return std::nullopt;
        ++p_;
        depth_ = 1;
        for (bool first = true;; first = false) {
            skip_space();
            if (first && at('}'))
                return std::nullopt;  // no "games": the parser's way gives the message
            const auto key = plain_string();
            if (!key)
                return std::nullopt;
            skip_space();
            if (!at(':'))
                return std::nullopt;
            ++p_;
            skip_space();
            // The parser keeps the last of repeated members; a repeat goes its way.
            if (*key == "games") {
                if (games || !at('[') || !entries(page.games))
                    return std::nullopt;
                games = true;
            } else if (*key == "next") {
                if (next)
                    return std::nullopt;
                next = true;
                if (at('"')) {
                    page.next = plain_string();
                    if (!page.next)
                        return std::nullopt;
                } else if (!value(false)) {
                    return std::nullopt;
                }
            } else if (!value(false)) {
                return std::nullopt;
            }
            skip_space();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at('}'))
                return std::nullopt;
            ++p_;
            break;
        }
        skip_space();
        if (!games || p_ != end_)
            return std::nullopt;
        return page;
    }

  private:
    [[nodiscard]] bool at(char c) const { return p_ != end_ && *p_ == c; }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    // The array of entries, each kept as the span of text it takes; more than the most
    // allowed give up before their spans are kept.
    bool entries(std::vector<std::string_view>& out) {
        ++p_;
        depth_ = 2;
        skip_space();
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            if (out.size() == max_entries_)
                return false;
            skip_space();
            const char* start = p_;
            if (!value(true))
                return false;
            out.emplace_back(start, static_cast<std::size_t>(p_ - start));
            skip_space();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (!at(']'))
                return false;
            ++p_;
            return true;
        }
    }

    bool value(bool compact) {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return object(compact);
        case '[':
            return array(compact);
        case '"': {
            bool escaped = false;
            return string(compact, escaped);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Integers that surely fit 64 bits, written as `dump()` writes them; "-0", fractions and
    // exponents (whose writing and range are the parser's business) give up.
    bool number() {
        const char* start = p_;
        if (at('-'))
            ++p_;
        if (at('0')) {
            ++p_;
            if (p_ - start == 2)
                return false;
        } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        } else {
            return false;
        }
        if (p_ - start > 18)
            return false;
        return !(p_ != end_ &&
                 ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E'));
    }

    // A string without escapes, as its raw text (which is then also its value).
    std::optional<std::string_view> plain_string() {
        if (!at('"'))
            return std::nullopt;
        const char* start = p_ + 1;
        bool escaped = false;
        if (!string(false, escaped) || escaped)
            return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    }

    bool string(bool compact, bool& escaped) {
        ++p_;
        for (;;) {
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++p_;
            }
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                escaped = true;
                if (!escape(compact))
                    return false;
            } else if (!utf8()) {
                return false;
            }
        }
    }

    bool escape(bool compact) {
        if (end_ - p_ < 2)
            return false;
        switch (p_[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            p_ += 2;
            return true;
        case '/':
            // `dump()` writes a plain "/".
            if (compact)
                return false;
            p_ += 2;
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        if (end_ - p_ < 6)
            return false;
        unsigned code = 0;
        for (int i = 2; i < 6; ++i) {
            const char h = p_[i];
            unsigned digit = 0;
            if (h >= '0' && h <= '9')
                digit = static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                digit = static_cast<unsigned>(h - 'a' + 10);
            else if (!compact && h >= 'A' && h <= 'F')
                digit = static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
            code = code * 16 + digit;
        }
        // Surrogates must pair up; that check is left to the parser.
        if (code >= 0xD800 && code <= 0xDFFF)
            return false;
        // `dump()` writes "\u" (lower-case) only for control characters without a short form.
        if (compact && (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' ||
                        code == '\r' || code == '\t'))
            return false;
        p_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or
    // code points past U+10FFFF), as the parser requires.
    bool utf8() {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const std::ptrdiff_t left = end_ - p_;
        const auto follows = [&](std::ptrdiff_t i, unsigned low = 0x80, unsigned high = 0xBF) {
            return i < left && s[i] >= low && s[i] <= high;
        };
        const unsigned lead = s[0];
        int size = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            size = follows(1) ? 2 : 0;
        else if (lead == 0xE0)
            size = follows(1, 0xA0) && follows(2) ? 3 : 0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            size = follows(1) && follows(2) ? 3 : 0;
        else if (lead == 0xED)
            size = follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
        else if (lead == 0xF0)
            size = follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
        else if (lead >= 0xF1 && lead <= 0xF3)
            size = follows(1) && follows(2) && follows(3) ? 4 : 0;
        else if (lead == 0xF4)
            size = follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
        if (size == 0)
            return false;
        p_ += size;
        return true;
    }

    // Where a container goes after its opening character or after one of its items.
    enum class Next { item, closed, broken };

    // Past the opening character: an empty container closes at once.
    Next open(char close, bool compact) {
        if (++depth_ > max_depth)
            return Next::broken;
        ++p_;
        if (!compact)
            skip_space();
        return at(close) ? end_container() : Next::item;
    }

    // Past an item: a comma asks for the next one, `close` ends the container.
    Next after_item(char close, bool compact) {
        if (!compact)
            skip_space();
        if (at(',')) {
            ++p_;
            return Next::item;
        }
        return at(close) ? end_container() : Next::broken;
    }

    Next end_container() {
        ++p_;
        --depth_;
        return Next::closed;
    }

    bool object(bool compact) {
        std::optional<std::string_view> previous;
        for (auto next = open('}', compact); next != Next::closed;
             next = after_item('}', compact)) {
            if (next == Next::broken)
                return false;
            if (!compact)
                skip_space();
            if (compact) {
                // `dump()` writes members in key order, each key once; keys with escapes
                // sort differently from their text and are left to the parser.
                const auto key = plain_string();
                if (!key || (previous && !(*previous < *key)))
                    return false;
                previous = key;
            } else if (bool escaped = false; !at('"') || !string(false, escaped)) {
                return false;
            }
            if (!compact)
                skip_space();
            if (!at(':'))
                return false;
            ++p_;
            if (!compact)
                skip_space();
            if (!value(compact))
                return false;
        }
        return true;
    }

    bool array(bool compact) {
        for (auto next = open(']', compact); next != Next::closed;
             next = after_item(']', compact)) {
            if (next == Next::broken)
                return false;
            if (!compact)
                skip_space();
            if (!value(compact))
                return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::size_t max_entries_;
    int depth_ = 0;
};

}  // namespace

bool more_values_than(std::string_view text, std::size_t limit) noexcept {
    std::size_t values = 1;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char c = *p++;
        if (c == '"') {
            // Strings are most of a page: skip to the first quote after an even run of
            // backslashes (none, or escaped backslashes), which closes the string.
            for (;;) {
                const auto* quote = static_cast<const char*>(
                    std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                if (quote == nullptr)
                    return values > limit;
                const char* run = quote;
                while (run != p && run[-1] == '\\')
                    --run;
                p = quote + 1;
                if ((quote - run) % 2 == 0)
                    break;
            }
        } else if ((c == ',' || c == ':' || c == '[') && ++values > limit) {
            return true;
        }
    }
    return values > limit;
}

std::optional<Page> scan(std::string_view text, std::size_t max_entries) {
    return Scanner(text, max_entries).page();
}

}  // namespace kivo::client::catalog_page
