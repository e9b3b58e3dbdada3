// Release signing: Ed25519 key pairs, their PKCS#8 version 2 DER form, delegations, and
// the proof of one native package.

#include "kivo/digest.hpp"
#include "kivo/json.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace kivo::signing {

namespace {

constexpr std::string_view invalid_key = "Invalid Ed25519 private key";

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

using Bytes = std::span<const std::uint8_t>;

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
    if (!content || content->size() != 1 + KeyPair::public_size || (*content)[0] != 0)
        return std::nullopt;
    return content->subspan(1);
}

struct Parsed {
    Bytes seed;
    Bytes public_key;
};

// OneAsymmetricKey { version 1, AlgorithmIdentifier { id-Ed25519 }, OCTET STRING { OCTET
// STRING seed }, publicKey [1] }, nothing before or after, no attributes.
std::optional<Parsed> parse_pkcs8(Bytes der) {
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
    if (!seed || seed->size() != KeyPair::seed_size || !curve_key.done())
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

std::string openssl_failure(std::string_view what) {
    std::string text(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Result<Pkey> private_key(Bytes seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key)
        return std::unexpected(Error::message(openssl_failure("Ed25519 key setup failed")));
    return key;
}

Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wipes a buffer that held secret key material once it goes out of scope.
class Wipe {
  public:
    explicit Wipe(std::string& bytes) : bytes_(bytes) {}
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
    ~Wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  private:
    std::string& bytes_;
};

std::string delegation_message(std::string_view project, std::string_view root,
                               std::uint32_t generation, std::string_view key) {
    std::string message = "kivo-delegation-v1\n";
    message += project;
    message += '\n';
    message += root;
    message += '\n';
    message += std::to_string(generation);
    message += '\n';
    message += key;
    message += '\n';
    return message;
}

}  // namespace

KeyPair::~KeyPair() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

Result<KeyPair> KeyPair::generate() {
    std::array<std::uint8_t, seed_size> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return std::unexpected(Error::message(openssl_failure("Random key generation failed")));
    auto pair = from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return pair;
}

Result<KeyPair> KeyPair::from_seed(std::span<const std::uint8_t, seed_size> seed) {
    const auto key = KIVO_TRY(private_key(seed));
    KeyPair pair;
    std::size_t length = pair.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 ||
        length != pair.public_.size())
        return std::unexpected(Error::message(openssl_failure("Ed25519 key setup failed")));
    std::ranges::copy(seed, pair.seed_.begin());
    return pair;
}

Result<KeyPair> KeyPair::from_pkcs8(std::span<const std::uint8_t> der) {
    const auto parsed = parse_pkcs8(der);
    if (!parsed)
        return std::unexpected(Error::input(invalid_key));
    auto pair = KIVO_TRY(from_seed(parsed->seed.first<seed_size>()));
    // Version 2 carries the public key; one that the seed does not produce is refused.
    if (!std::ranges::equal(pair.public_, parsed->public_key))
        return std::unexpected(Error::input(invalid_key));
    return pair;
}

std::vector<std::uint8_t> KeyPair::pkcs8() const {
    std::vector<std::uint8_t> der = {
        sequence,     0x51,        // OneAsymmetricKey
        integer,      0x01, 0x01,  // version 2
        sequence,     0x05, object_identifier,
        0x03,         0x2b, 0x65,
        0x70,  // id-Ed25519
        octet_string, 0x22, octet_string,
        0x20,  // privateKey
    };
    der.insert(der.end(), seed_.begin(), seed_.end());
    der.insert(der.end(), {public_key_implicit, 0x21, 0x00});  // publicKey [1]
    der.insert(der.end(), public_.begin(), public_.end());
    return der;
}

std::string KeyPair::public_hex() const {
    return hex(public_);
}

Result<std::string> KeyPair::sign(std::span<const std::uint8_t> message) const {
    const auto key = KIVO_TRY(private_key(seed_));
    MdCtx context(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    // Ed25519 signs the message itself (no digest is chosen) and is deterministic.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1 ||
        length != signature.size())
        return std::unexpected(Error::message(openssl_failure("Ed25519 signing failed")));
    return hex(signature);
}

Result<std::string> KeyPair::sign(std::string_view message) const {
    return sign(bytes_of(message));
}

Result<Delegation> delegate(const KeyPair& root, std::string_view project, std::uint32_t generation,
                            std::string_view key) {
    Delegation delegation{};
    delegation.root = root.public_hex();
    delegation.key = std::string(key);
    delegation.generation = generation;
    delegation.certificate =
        KIVO_TRY(root.sign(delegation_message(project, delegation.root, generation, key)));
    return delegation;
}

Result<Proof> sign(const KeyPair& key, const Delegation& delegation, std::string_view project,
                   std::string_view version, std::string_view target, std::string_view digest,
                   std::uint64_t size) {
    // The key must be spelled exactly as this pair's lowercase hex: readers compare texts.
    if (!delegation.valid(project) || delegation.key != key.public_hex())
        return std::unexpected(Error::invalid("Release key does not match the project delegation"));
    Proof proof{};
    proof.delegation = delegation;
    proof.signature =
        KIVO_TRY(key.sign(kivo_signatures::manifest(project, version, target, digest, size)));
    return proof;
}

Result<Proof> sign(const std::filesystem::path& key_file,
                   const std::filesystem::path& delegation_file, std::string_view project,
                   std::string_view version, std::string_view target, std::string_view digest,
                   std::uint64_t size) {
    std::string der = KIVO_TRY(sys::read_file(key_file));
    const Wipe wipe(der);
    const auto key = KIVO_TRY(KeyPair::from_pkcs8(bytes_of(der)));
    const auto text = KIVO_TRY(sys::read_file(delegation_file));
    const auto document = KIVO_TRY(parse_json(text));
    const auto delegation = KIVO_TRY(decode_delegation(document));
    return sign(key, delegation, project, version, target, digest, size);
}

}  // namespace kivo::signing
