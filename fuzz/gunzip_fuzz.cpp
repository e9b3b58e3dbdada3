// Decompresses arbitrary bytes under a small cap: never more output than the cap, and a
// success is always re-readable by the same reader.
#include "kivo/gzip.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t cap = 1 << 20;
    const auto out = kivo::gzip::decompress({data, size}, cap);
    if (!out)
        return 0;
    if (out->bytes.size() > cap || out->bytes.capacity() > cap)
        std::abort();
    if (!out->over_cap) {
        const auto again = kivo::gzip::compress(out->bytes, 1);
        if (!again)
            std::abort();
        const auto back = kivo::gzip::decompress(*again, cap);
        if (!back || back->bytes != out->bytes)
            std::abort();
    }
    return 0;
}
