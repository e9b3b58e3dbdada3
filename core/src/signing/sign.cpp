// Release signing: Ed25519 key pairs, their PKCS#8 version 2 DER form, delegations, and
// the proof of one native package.

#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/json.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

#include "signing/pkcs8.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace kivo::signing {

namespace {

// Turns Ed25519 seeds into signatures through OpenSSL, and moves keys and delegations between
// memory and files. A `KeyPair` keeps the raw seed and public bytes, and an OpenSSL key object is
// rebuilt from the seed for each signature. A key file passes through `read_key_file`,
// `from_pkcs8` and `from_seed`, which derives the public half again. A root pair first certifies a
// release key with `delegate`; the release pair then signs packages under that delegation, so the
// delegation has to exist before a proof can.
constexpr std::string_view invalid_key = "Invalid Ed25519 private key";

using Bytes = std::span<const std::uint8_t>;

// Takes the oldest entry of OpenSSL's error queue for the text, then empties the queue, so that
// leftovers of this failure are not reported as the cause of a later one. With an empty queue the
// text is `what` alone.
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

// OpenSSL refuses a seed that is not exactly 32 bytes long, which ends here as a null key.
Result<Pkey> private_key(Bytes seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key)
        return std::unexpected(Error::message(openssl_failure("Ed25519 key setup failed")));
    return key;
}

// Wipes a buffer that held secret key material once it goes out of scope.
class Wipe {
  public:
    // Holds a reference, so the string must be declared before its `Wipe` and outlive it. What
    // gets wiped is the buffer the string has at the end, so it must not grow or be reassigned in
    // between.
    explicit Wipe(std::string& bytes) : bytes_(bytes) {}
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
    ~Wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  private:
    std::string& bytes_;
};

}  // namespace

// `OPENSSL_cleanse` rather than a plain fill, which the optimizer may drop for memory that is
// about to die.
KeyPair::~KeyPair() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

Result<KeyPair> KeyPair::generate() {
    std::array<std::uint8_t, seed_size> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        return std::unexpected(Error::message(openssl_failure("Random key generation failed")));
    auto pair = from_seed(seed);
    // The pair has its own copy by now, and this local one is wiped whether or not `from_seed`
    // succeeded.
    OPENSSL_cleanse(seed.data(), seed.size());
    return pair;
}

// Derives the public key from the seed rather than taking one from the caller, so the two halves
// of a pair belong together. The seed is copied in last, once OpenSSL has accepted it.
Result<KeyPair> KeyPair::from_seed(std::span<const std::uint8_t, seed_size> seed) {
    const auto key = KIVO_TRY(private_key(seed));
    KeyPair pair;
    // In: the room in `public_`; out: the bytes OpenSSL wrote. Both must agree.
    std::size_t length = pair.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 ||
        length != pair.public_.size())
        return std::unexpected(Error::message(openssl_failure("Ed25519 key setup failed")));
    std::ranges::copy(seed, pair.seed_.begin());
    return pair;
}

Result<KeyPair> KeyPair::from_pkcs8(std::span<const std::uint8_t> der) {
    const auto parsed = kivo::signing::pkcs8::parse(der);
    if (!parsed)
        return std::unexpected(Error::input(invalid_key));
    // `first` needs at least `seed_size` bytes, which `parse` has ensured. The parsed spans point
    // into `der`, so its bytes must stay in place until the comparison below is done.
    auto pair = KIVO_TRY(from_seed(parsed->seed.first<seed_size>()));
    // Version 2 carries the public key; one that the seed does not produce is refused.
    if (!std::ranges::equal(pair.public_, parsed->public_key))
        return std::unexpected(Error::input(invalid_key));
    return pair;
}

std::vector<std::uint8_t> KeyPair::pkcs8() const {
    return kivo::signing::pkcs8::encode(seed_, public_);
}

std::string KeyPair::public_hex() const {
    return hex(public_);
}

// Gives the 64-byte signature as 128 hex digits. `length` goes in as the room available and comes
// back as the bytes written, so a signature of another size counts as a failure.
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

// `key` is the release key's public half in hex, taken as given: a misspelt one is certified here
// and refused later by `sign`, which compares it with the pair's own text.
Result<Delegation> delegate(const KeyPair& root, std::string_view project, std::uint32_t generation,
                            std::string_view key) {
    Delegation delegation{};
    delegation.root = root.public_hex();
    delegation.key = std::string(key);
    delegation.generation = generation;
    // The signed message names the root as well, so `delegation.root` must be filled in before
    // this call.
    delegation.certificate = KIVO_TRY(
        root.sign(kivo_signatures::delegation_message(project, delegation.root, generation, key)));
    return delegation;
}

// Checks the delegation before signing, so that a wrong key file or another project's delegation
// fails here and not at the installing end. The signature covers project, version, target, digest
// and size together: changing one of them needs a new proof.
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

Result<KeyPair> read_key_file(const std::filesystem::path& file) {
    std::string der = KIVO_TRY(sys::read_small_file(file, key_file_limit));
    // Declared after `der`, so it is destroyed first, while the string still exists. The returned
    // pair holds a copy of the seed and does not depend on these bytes.
    const Wipe wipe(der);
    return KeyPair::from_pkcs8(bytes_of(der));
}

Result<void> write_key_file(const std::filesystem::path& file, const KeyPair& key) {
    const auto bytes = key.pkcs8();
    std::string der(bytes.begin(), bytes.end());
    const Wipe wipe(der);
    // A bare file name such as `release.key` has no parent path; "." stands for the current
    // directory then.
    const auto directory = file.has_parent_path() ? file.parent_path() : ".";
    return durable::create_file(directory, file.filename().native(), der, 0600);
}

Result<Delegation> read_delegation_file(const std::filesystem::path& file) {
    const auto text = KIVO_TRY(sys::read_small_file(file, key_file_limit));
    const auto document = KIVO_TRY(parse_json(text));
    return decode_delegation(document);
}

// Unlike the key file this holds public data, hence the mode 0644 instead of 0600.
Result<void> write_delegation_file(const std::filesystem::path& file,
                                   const Delegation& delegation) {
    const auto directory = file.has_parent_path() ? file.parent_path() : ".";
    return durable::create_file(directory, file.filename().native(),
                                encode(delegation).dump(2) + "\n", 0644);
}

Result<Proof> sign(const std::filesystem::path& key_file,
                   const std::filesystem::path& delegation_file, std::string_view project,
                   std::string_view version, std::string_view target, std::string_view digest,
                   std::uint64_t size) {
    const auto key = KIVO_TRY(read_key_file(key_file));
    const auto delegation = KIVO_TRY(read_delegation_file(delegation_file));
    return sign(key, delegation, project, version, target, digest, size);
}

}  // namespace kivo::signing
