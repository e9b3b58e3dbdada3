// The SHA-256 lanes against libcrypto: the input is cut into up to sixteen streams of sizes it
// chooses, hashed side by side for as long as every stream has a whole block left, then each
// alone, as the tree checksum does; every digest must be libcrypto's.
#include "kivo/digest.hpp"
#include "kivo/sha256_lanes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace lanes = kivo::sha256_lanes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!lanes::enabled() || size == 0)
        return 0;
    const std::size_t count = data[0] % lanes::count + 1;
    std::size_t at = 1;
    // Stream l: the next `lengths[l]` bytes, the length taken from two bytes of the input.
    std::array<std::size_t, lanes::count> begins{}, lengths{};
    for (std::size_t l = 0; l < count; ++l) {
        std::size_t wanted = 0;
        if (at + 2 <= size) {
            wanted = std::size_t{data[at]} | std::size_t{data[at + 1]} << 8;
            at += 2;
        }
        begins[l] = at;
        lengths[l] = std::min(wanted, size - at);
        at += lengths[l];
    }
    std::array<lanes::Words, lanes::count> states;
    states.fill(lanes::initial);
    std::array<std::size_t, lanes::count> done{};
    std::size_t together = SIZE_MAX;
    for (std::size_t l = 0; l < count; ++l)
        together = std::min(together, lengths[l] / lanes::block);
    std::array<std::uint32_t, lanes::count> offsets{};
    // Idle lanes read the first stream again; their states are not looked at.
    for (std::size_t l = 0; l < lanes::count; ++l)
        offsets[l] = static_cast<std::uint32_t>(begins[l < count ? l : 0]);
    lanes::compress(states, data, offsets, together);
    for (std::size_t l = 0; l < count; ++l) {
        done[l] = together * lanes::block;
        const std::size_t rest = (lengths[l] - done[l]) / lanes::block;
        lanes::compress_one(states[l], data + begins[l] + done[l], rest);
        done[l] += rest * lanes::block;
        const auto digest =
            lanes::finish(states[l], done[l], {data + begins[l] + done[l], lengths[l] - done[l]});
        if (digest != kivo::digest(std::span(data + begins[l], lengths[l])))
            std::abort();
    }
    return 0;
}
