#pragma once

// Kept free of the core's error types so that it builds on its own, e.g. in a fuzzer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo::signing::pkcs8 {

inline constexpr std::size_t key_size = 32;

// The seed and embedded public key of a parsed document, pointing into its bytes.
struct Parsed {
    std::span<const std::uint8_t> seed;
    std::span<const std::uint8_t> public_key;
};

// Reads an unencrypted PKCS#8 version 2 DER document holding an Ed25519 key: version 1
// (the integer 1), the id-Ed25519 algorithm without parameters, the 32-byte seed, no
// attributes, and the 32-byte public key; nothing before or after. Anything else gives
// nothing. Whether the public key belongs to the seed is for the caller to check.
std::optional<Parsed> parse(std::span<const std::uint8_t> der);

// The version 2 document of a seed and its public key (publicKey tagged IMPLICIT [1]).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t, key_size> seed,
                                 std::span<const std::uint8_t, key_size> public_key);

}  // namespace kivo::signing::pkcs8
