#include "kivo/digest.hpp"

// OpenSSL's direct SHA-256 functions run the same code as its EVP interface (the SHA
// instructions where the processor has them) without first setting up its provider machinery,
// which reads the OpenSSL configuration and costs a millisecond at every process start, or
// more when many hashing threads meet it at once.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>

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
    // Not `SHA256()`: that one-shot goes through the provider machinery.
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
    SHA256_Final(out.data(), &ctx);
    return hex(out);
}

std::string digest(std::string_view bytes) {
    return digest(bytes_of(bytes));
}

struct Sha256::State {
    SHA256_CTX ctx;
};

Sha256::Sha256() : state_(new State) {
    SHA256_Init(&state_->ctx);
}

Sha256::~Sha256() {
    delete state_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
    SHA256_Final(out.data(), &state_->ctx);
    SHA256_Init(&state_->ctx);
    return hex(out);
}

}  // namespace kivo
