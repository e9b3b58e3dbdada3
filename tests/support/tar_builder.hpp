#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

/// The fields of one tar header that tests set; the rest are zero or fixed.
struct TarHeader {
    std::string name;
    char type = '0';
    std::uint32_t mode = 0644;
    std::uint64_t size = 0;
    std::string link;
    std::string prefix;
    bool gnu_magic = false;
};

/// Builds tar archives byte by byte, including broken ones: nothing is checked.
class TarBuilder {
  public:
    using Block = std::array<std::uint8_t, 512>;

    /// One header block with a correct checksum.
    static Block header(const TarHeader& h) {
        Block b{};
        auto put = [&](std::size_t at, std::size_t len, std::string_view text) {
            std::copy_n(text.begin(), std::min(len, text.size()), b.begin() + at);
        };
        auto octal = [&](std::size_t at, std::size_t len, std::uint64_t value) {
            char text[32];
            std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(len - 1),
                          static_cast<unsigned long long>(value));
            put(at, len - 1, text);
        };
        put(0, 100, h.name);
        octal(100, 8, h.mode);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, h.size);
        octal(136, 12, 0);
        b[156] = static_cast<std::uint8_t>(h.type);
        put(157, 100, h.link);
        if (h.gnu_magic) {
            put(257, 8, std::string_view("ustar  \0", 8));
        } else {
            put(257, 6, std::string_view("ustar\0", 6));
            put(263, 2, "00");
        }
        put(345, 155, h.prefix);
        seal(b);
        return b;
    }

    /// Recomputes the checksum of a header after a test changed it.
    static void seal(Block& b) {
        std::fill_n(b.begin() + 148, 8, ' ');
        unsigned sum = 0;
        for (auto byte : b)
            sum += byte;
        char text[8];
        std::snprintf(text, sizeof text, "%06o", sum);
        std::copy_n(text, 7, b.begin() + 148);
    }

    /// A header followed by `data` padded to whole blocks (the size field says `h.size`,
    /// which tests may set apart from the data's length).
    TarBuilder& entry(const TarHeader& h, std::string_view data = {}) {
        const auto block = header(h);
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        return append_padded(data);
    }

    TarBuilder& file(const std::string& name, std::string_view data, std::uint32_t mode = 0644) {
        return entry({.name = name, .type = '0', .mode = mode, .size = data.size()}, data);
    }

    TarBuilder& directory(const std::string& name) {
        return entry({.name = name, .type = '5', .mode = 0755});
    }

    /// A PAX extended header ('x', or 'g' for a global one) holding these records.
    TarBuilder& pax(const std::map<std::string, std::string>& records, char type = 'x') {
        std::string text;
        for (const auto& [key, value] : records)
            text += pax_record(key, value);
        return entry({.name = "PaxHeader", .type = type, .size = text.size()}, text);
    }

    /// A GNU long name ('L') or long link ('K') header.
    TarBuilder& gnu_long(char type, const std::string& name) {
        const std::string data = name + '\0';
        return entry(
            {.name = "././@LongLink", .type = type, .size = data.size(), .gnu_magic = true}, data);
    }

    TarBuilder& raw(std::string_view bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    TarBuilder& zero_blocks(std::size_t n = 2) {
        bytes_.insert(bytes_.end(), n * 512, 0);
        return *this;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return bytes_; }
    /// The archive with its two end-of-archive blocks.
    [[nodiscard]] std::vector<std::uint8_t> finish() {
        zero_blocks();
        return bytes_;
    }

    /// One PAX record: its length counts the whole record, length digits included.
    static std::string pax_record(const std::string& key, const std::string& value) {
        const std::string body = " " + key + "=" + value + "\n";
        std::size_t length = body.size() + 1;
        while (std::to_string(length).size() + body.size() != length)
            ++length;
        return std::to_string(length) + body;
    }

  private:
    TarBuilder& append_padded(std::string_view data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        bytes_.insert(bytes_.end(), (512 - data.size() % 512) % 512, 0);
        return *this;
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace kivo::test
