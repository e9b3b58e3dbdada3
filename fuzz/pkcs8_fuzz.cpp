// The release-key parser: no input may crash it, every document it accepts in the standard
// tagging is exactly what the encoder writes for its key, and a key pair read from a document
// writes that same document back.

#include "kivo/signing.hpp"

#include "signing/pkcs8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pkcs8 = kivo::signing::pkcs8;
    const std::span<const std::uint8_t> input(data, size);
    const auto parsed = pkcs8::parse(input);
    const auto pair = kivo::signing::KeyPair::from_pkcs8(input);
    if (!parsed) {
        if (pair)
            std::abort();
        return 0;
    }
    if (parsed->seed.size() != pkcs8::key_size || parsed->public_key.size() != pkcs8::key_size)
        std::abort();
    const auto encoded = pkcs8::encode(parsed->seed.first<pkcs8::key_size>(),
                                       parsed->public_key.first<pkcs8::key_size>());
    // The element after the seed is the public key; the standard tagging is IMPLICIT [1].
    const auto after_seed = static_cast<std::size_t>(parsed->seed.data() - data) + pkcs8::key_size;
    if (after_seed >= size)
        std::abort();
    if (data[after_seed] == 0x81 && !std::ranges::equal(encoded, input))
        std::abort();
    // Whatever the tagging, the encoder's document reads back as the same key.
    const auto again = pkcs8::parse(encoded);
    if (!again || !std::ranges::equal(again->seed, parsed->seed) ||
        !std::ranges::equal(again->public_key, parsed->public_key))
        std::abort();
    if (pair && pair->pkcs8() != encoded)
        std::abort();
    return 0;
}
