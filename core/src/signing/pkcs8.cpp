// Strict DER reading and writing of Ed25519 private keys in PKCS#8 version 2
// (OneAsymmetricKey). It accepts exactly one document shape, so it needs no ASN.1 library.

#include "signing/pkcs8.hpp"

#include <algorithm>
#include <array>

namespace kivo::signing::pkcs8 {

namespace {

using Bytes = std::span<const std::uint8_t>;

// DER tags of the one document shape accepted.
constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t integer = 0x02;
constexpr std::uint8_t octet_string = 0x04;
constexpr std::uint8_t bit_string = 0x03;
constexpr std::uint8_t object_identifier = 0x06;
// publicKey [1]: IMPLICIT as the standard's module writes it, or a constructed [1] around a
// BIT STRING as some widely used libraries write it.
constexpr std::uint8_t public_key_implicit = 0x81;
constexpr std::uint8_t public_key_explicit = 0xa1;

// id-Ed25519, 1.3.101.112, with no parameters.
constexpr std::uint8_t ed25519_oid[] = {0x2b, 0x65, 0x70};
// PKCS#8 version 2 (OneAsymmetricKey) is encoded as the integer 1.
constexpr std::uint8_t version_2[] = {0x01};

// Reads DER elements one after another. Every element of the accepted document is shorter
// than 128 bytes, so only the short length form is valid; a long form is refused.
class DerReader {
  public:
    explicit DerReader(Bytes bytes) : rest_(bytes) {}

    // The content of the next element when it has `tag`.
    std::optional<Bytes> take(std::uint8_t tag) {
        if (rest_.size() < 2 || rest_[0] != tag || rest_[1] >= 0x80)
            return std::nullopt;
        const std::size_t length = rest_[1];
        if (rest_.size() - 2 < length)
            return std::nullopt;
        const Bytes content = rest_.subspan(2, length);
        rest_ = rest_.subspan(2 + length);
        return content;
    }
    bool next_is(std::uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }
    bool done() const { return rest_.empty(); }

  private:
    Bytes rest_;
};

bool equal(std::optional<Bytes> content, Bytes expected) {
    return content && std::ranges::equal(*content, expected);
}

// The 32 bytes of a BIT STRING's content with no unused bits.
std::optional<Bytes> key_bits(std::optional<Bytes> content) {
    if (!content || content->size() != 1 + key_size || (*content)[0] != 0)
        return std::nullopt;
    return content->subspan(1);
}

// OneAsymmetricKey { version 1, AlgorithmIdentifier { id-Ed25519 }, OCTET STRING { OCTET
// STRING seed }, publicKey [1] }, nothing before or after, no attributes.
}  // namespace

std::optional<Parsed> parse(Bytes der) {
    DerReader outer(der);
    const auto body = outer.take(sequence);
    if (!body || !outer.done())
        return std::nullopt;
    DerReader fields(*body);
    if (!equal(fields.take(integer), version_2))
        return std::nullopt;
    const auto algorithm = fields.take(sequence);
    if (!algorithm)
        return std::nullopt;
    DerReader identifier(*algorithm);
    if (!equal(identifier.take(object_identifier), ed25519_oid) || !identifier.done())
        return std::nullopt;
    const auto private_key = fields.take(octet_string);
    if (!private_key)
        return std::nullopt;
    DerReader curve_key(*private_key);
    const auto seed = curve_key.take(octet_string);
    if (!seed || seed->size() != key_size || !curve_key.done())
        return std::nullopt;

    std::optional<Bytes> public_key;
    if (fields.next_is(public_key_implicit)) {
        public_key = key_bits(fields.take(public_key_implicit));
    } else if (const auto wrapped = fields.take(public_key_explicit)) {
        DerReader inner(*wrapped);
        public_key = key_bits(inner.take(bit_string));
        if (!inner.done())
            return std::nullopt;
    }
    if (!public_key || !fields.done())
        return std::nullopt;
    return Parsed{*seed, *public_key};
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t, key_size> seed,
                                 std::span<const std::uint8_t, key_size> public_key) {
    constexpr std::array<std::uint8_t, 16> head = {
        sequence,     0x51,        // OneAsymmetricKey
        integer,      0x01, 0x01,  // version 2
        sequence,     0x05, object_identifier,
        0x03,         0x2b, 0x65,
        0x70,  // id-Ed25519
        octet_string, 0x22, octet_string,
        0x20,  // privateKey
    };
    constexpr std::array<std::uint8_t, 3> public_head = {public_key_implicit, 0x21, 0x00};
    // Filled in a fixed-size array: growing a vector piece by piece makes GCC 12 at -O3 warn
    // about a copy past its end that cannot happen.
    std::array<std::uint8_t, head.size() + key_size + public_head.size() + key_size> der{};
    auto at = std::ranges::copy(head, der.begin()).out;
    at = std::ranges::copy(seed, at).out;
    at = std::ranges::copy(public_head, at).out;
    std::ranges::copy(public_key, at);
    return {der.begin(), der.end()};
}

}  // namespace kivo::signing::pkcs8
