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
    if (size == encoded.size() && !std::ranges::equal(encoded, input))
        std::abort();
    if (pair && pair->pkcs8() != encoded)
        std::abort();
    return 0;
}
