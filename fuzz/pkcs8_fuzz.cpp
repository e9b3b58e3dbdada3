// libFuzzer target for the release-key parser: no input may crash it, and every document it
// accepts in the standard tagging must be exactly what the encoder writes for its key.

#include "signing/pkcs8.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pkcs8 = kivo::signing::pkcs8;
    const std::span<const std::uint8_t> input(data, size);
    const auto parsed = pkcs8::parse(input);
    if (!parsed)
        return 0;
    if (parsed->seed.size() != pkcs8::key_size || parsed->public_key.size() != pkcs8::key_size)
        std::abort();
    const auto encoded = pkcs8::encode(parsed->seed.first<pkcs8::key_size>(),
                                       parsed->public_key.first<pkcs8::key_size>());
    if (size == encoded.size() && !std::ranges::equal(encoded, input))
        std::abort();
    return 0;
}
