/*
 * Computes SHA-256 digests as 64 lowercase hex characters, either in one call or piece by piece
 * through `Sha256`, which wraps an OpenSSL context. Both ways end in `hex`, so the same bytes give
 * the same text however they were split.
 */
#include "kivo/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <exception>

namespace kivo {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: 0xaf becomes 'a', then 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string digest(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
    ::SHA256(bytes.data(), bytes.size(), out.data());
    return hex(out);
}

std::string digest(std::string_view bytes) {
    return digest(bytes_of(bytes));
}

struct Sha256::State {
    // Created in the constructor and freed in the destructor, before the `State` that holds it.
    EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
    // Only allocation can fail here, and the library does not throw on that elsewhere.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        std::terminate();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
    // A finalised context takes no more data until it is initialised again; this readies the
    // object for another message.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return hex(out);
}

}  // namespace kivo
