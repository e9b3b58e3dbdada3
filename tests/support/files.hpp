/*
 * Moves whole files to and from memory for tests, runs shell commands and makes repeatable test
 * data. Text goes through write_bytes, so it gets the same folder creation and truncation.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file ends here, since file_size throws.
    std::vector<std::uint8_t> out(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

/// Runs a shell command line (test-made paths only); true when it exits with status 0.
inline bool run(const std::string& command) {
    // A command killed by a signal also gives a nonzero status, hence false.
    return std::system(command.c_str()) == 0;
}

/// Bytes that do not compress, the same on every run.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    // The + 1 turns seed 0 into state 1; from state 0 the shifts below would yield only zeros.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t at = 0; at < size; at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last block may be short: size 20 copies 8, 8 and 4 bytes.
        std::memcpy(out.data() + at, &x, std::min<std::size_t>(8, size - at));
    }
    return out;
}

} // namespace kivo::test
