#include "kivo_signatures/signatures.hpp"

#include <sodium.h>

#include <array>
#include <initializer_list>

namespace kivo_signatures {

namespace {

// libsodium picks its implementations once; sodium_init is safe to call from any thread.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Decodes exactly `out.size()` bytes from `text`, which must be exactly twice as long and
// hold nothing but hex digits of either case.
template <std::size_t N>
bool decode_hex(std::string_view text, std::array<unsigned char, N>& out) {
    if (text.size() != 2 * N)
        return false;
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignore set: a space, colon or any other byte stops the decoding.
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end) !=
        0)
        return false;
    return length == N && end == text.data() + text.size();
}

bool hex_key(std::string_view text) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> ignored{};
    return decode_hex(text, ignored);
}

// Both signed messages are text; the signature covers their bytes. (This module sits below
// the core library, so it cannot borrow the core's `bytes_of`.)
bool verify_text(std::string_view public_key_hex, std::string_view signature_hex,
                 std::string_view message) {
    return verify(public_key_hex, signature_hex,
                  {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

// A header line, then each value on its own line, every line ended by a line feed.
std::string lines(std::string_view header, std::initializer_list<std::string_view> values) {
    std::string text(header);
    text += '\n';
    for (const std::string_view value : values) {
        text += value;
        text += '\n';
    }
    return text;
}

}  // namespace

bool verify(std::string_view public_key_hex, std::string_view signature_hex,
            std::span<const std::uint8_t> message) {
    if (!sodium_ready())
        return false;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (!decode_hex(public_key_hex, key) || !decode_hex(signature_hex, signature))
        return false;
    // libsodium's verification refuses a non-canonical S, a small-order R and a
    // small-order or non-canonical key, and checks the cofactorless equation.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

std::string manifest(std::string_view project, std::string_view version, std::string_view target,
                     std::string_view digest, std::uint64_t size) {
    return lines("kivo-native-v1", {project, version, target, digest, std::to_string(size)});
}

std::string delegation_message(std::string_view project, std::string_view root,
                               std::uint32_t generation, std::string_view key) {
    return lines("kivo-delegation-v1", {project, root, std::to_string(generation), key});
}

bool Delegation::valid(std::string_view project) const {
    if (generation == 0 || !hex_key(key))
        return false;
    return verify_text(root, certificate, delegation_message(project, root, generation, key));
}

bool Proof::valid(std::string_view root, std::string_view project, std::string_view version,
                  std::string_view target, std::string_view digest, std::uint64_t size) const {
    if (delegation.root != root || !delegation.valid(project))
        return false;
    return verify_text(delegation.key, signature, manifest(project, version, target, digest, size));
}

}  // namespace kivo_signatures
