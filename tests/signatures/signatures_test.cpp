/*
 * Checks Ed25519 verification and the two signed texts built on it: the delegation, by which a
 * root certifies a release key for a project, and the manifest, which that release key signs for
 * one package. Keys and signatures are made directly with libsodium, so the code under test is not
 * measured against itself. The Verify tests begin with published vectors and go on to inputs built
 * to satisfy the curve equation that must still be refused. The Delegation and Proof tests start
 * from a valid chain and change one part at a time, so each refusal points to that part.
 */
#include <kivo_signatures/signatures.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include "../support/rfc8032.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kivo::test::rfc8032;
using kivo_signatures::Delegation;
using kivo_signatures::delegation_message;
using kivo_signatures::manifest;
using kivo_signatures::Proof;
using kivo_signatures::verify;

using Bytes = std::vector<std::uint8_t>;

// Decodes test data strictly: no separator characters are skipped, and every output byte must be
// filled. An odd length such as "abc" leaves room for one byte and a digit over, which ends in the
// exception. Empty text is a valid empty message and returns before libsodium is called.
Bytes unhex(std::string_view text) {
    if (text.empty())
        return {};
    Bytes out(text.size() / 2);
    std::size_t length = 0;
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                       nullptr) != 0 ||
        length != out.size())
        throw std::invalid_argument("bad hex in test data");
    return out;
}

std::string tohex(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a closing zero byte, so the buffer has one character more than
    // the digits and drops it afterwards. A 32-byte key needs 65 characters and gives 64
    // lower-case digits.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// The span points into the text and copies nothing, so the text has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A key pair made with libsodium, independent of the code under test.
struct Signer {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    Signer() {
        // libsodium has to be initialised before it makes keys. sodium_init returns 0 the first
        // time and 1 when that was done already, so both pass.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    std::string public_hex() const { return tohex(public_key); }
    // Returns the detached signature alone, 64 bytes as 128 hex digits, without the message.
    std::string sign(std::string_view message) const {
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, bytes_of(message).data(), message.size(),
                             secret_key.data());
        return tohex(signature);
    }
};

// Certifies whatever it is given, even generation 0 or a malformed key. A test can thus show that
// such a delegation is refused although its certificate is a true signature of the root.
Delegation make_delegation(const Signer& root, std::string_view project, std::uint32_t generation,
                           std::string key) {
    // The certificate is made in a statement of its own because the next one moves the key away.
    const auto certificate =
        root.sign(delegation_message(project, root.public_hex(), generation, key));
    return Delegation{root.public_hex(), std::move(key), generation, certificate};
}

TEST(Verify, AcceptsTheRfc8032Vectors) {
    for (const auto& vector : rfc8032) {
        SCOPED_TRACE(vector.public_key);
        EXPECT_TRUE(verify(vector.public_key, vector.signature, unhex(vector.message)));
    }
}

TEST(Verify, RefusesAChangedMessageKeyOrSignature) {
    const auto& vector = rfc8032[2];
    const Bytes message = unhex(vector.message);
    Bytes changed = message;
    // Flipping a bit needs a message with at least one byte, so this vector must not be the one
    // with the empty message.
    changed[0] ^= 1;
    EXPECT_FALSE(verify(vector.public_key, vector.signature, changed));
    EXPECT_FALSE(verify(rfc8032[1].public_key, vector.signature, message));
    std::string signature(vector.signature);
    // The new character is another valid hex digit, so the refusal comes from the signature's
    // value and not from decoding.
    signature[10] = signature[10] == '0' ? '1' : '0';
    EXPECT_FALSE(verify(vector.public_key, signature, message));
}

TEST(Verify, DecodesHexOfEitherCase) {
    const auto& vector = rfc8032[1];
    const Bytes message = unhex(vector.message);
    EXPECT_TRUE(verify(upper(std::string(vector.public_key)), upper(std::string(vector.signature)),
                       message));
    std::string mixed(vector.signature);
    // Raising every second character mixes both cases within single bytes, which are two digits
    // each.
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    EXPECT_TRUE(verify(vector.public_key, mixed, message));
}

TEST(Verify, RefusesKeysAndSignaturesThatAreNotExactlyHexOfTheirLength) {
    const auto& vector = rfc8032[1];
    const Bytes message = unhex(vector.message);
    const std::string key(vector.public_key);
    const std::string signature(vector.signature);
    const auto replaced = [](std::string text, std::size_t at, char c) {
        text[at] = c;
        return text;
    };
    // A key is 64 digits and a signature 128. Dropping or adding one digit gives an odd length;
    // two digits make a whole byte too few or too many. The replacements keep the length right, so
    // the character itself must be refused: 'g' and ':' come just after 'f' and '9' in ASCII, and
    // positions 63 and 127 are the last digits. The "0x" prefix and the two-byte accented letter
    // also keep the key at 64 characters.
    const struct {
        std::string key;
        std::string signature;
    } cases[] = {
        {key.substr(1), signature},
        {key.substr(2), signature},
        {key + "0", signature},
        {key + "00", signature},
        {key, signature.substr(1)},
        {key, signature.substr(2)},
        {key, signature + "0"},
        {key, signature + "00"},
        {"", signature},
        {key, ""},
        {replaced(key, 5, 'g'), signature},
        {replaced(key, 63, ' '), signature},
        {key, replaced(signature, 0, ' ')},
        {key, replaced(signature, 127, '\n')},
        {key, replaced(signature, 64, ':')},
        {key, replaced(signature, 20, '\0')},
        {"0x" + key.substr(2), signature},
        {key.substr(0, 62) + "\xc3\xa9", signature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.signature);
        EXPECT_FALSE(verify(c.key, c.signature, message));
    }
}

// little-endian 256-bit addition of the group order L to a scalar.
std::array<std::uint8_t, 32> plus_group_order(std::span<const std::uint8_t> scalar) {
    static const Bytes order =
        unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    std::array<std::uint8_t, 32> sum{};
    // Each step adds two bytes and a carry, at most 255 + 255 + 1 = 511, so the carry stays 0 or
    // 1. The last carry can be dropped: a scalar below L, itself under 2^253, gives a sum under
    // 2^254, which fits in 32 bytes.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned total = scalar[i] + order[i] + carry;
        sum[i] = static_cast<std::uint8_t>(total);
        carry = total >> 8;
    }
    return sum;
}

TEST(Verify, RefusesASignatureWhoseScalarIsNotBelowTheGroupOrder) {
    // S + L satisfies the verification equation just as S does; only the canonical form may
    // pass, or signatures could be altered without the key.
    const auto& vector = rfc8032[0];
    // The first 32 bytes are R and the last 32 are S. R is kept and S alone is replaced.
    const Bytes signature = unhex(vector.signature);
    const auto s = plus_group_order(std::span(signature).subspan(32));
    Bytes altered(signature.begin(), signature.begin() + 32);
    altered.insert(altered.end(), s.begin(), s.end());
    // The untouched signature must pass first; otherwise the refusal below could have another
    // cause.
    ASSERT_TRUE(verify(vector.public_key, vector.signature, {}));
    EXPECT_FALSE(verify(vector.public_key, tohex(altered), {}));
}

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// k = SHA-512(R || A || message) reduced modulo the group order.
Scalar challenge(const Point& r, const Point& a, std::string_view message) {
    std::array<std::uint8_t, 64> hash{};
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r.data(), r.size());
    crypto_hash_sha512_update(&state, a.data(), a.size());
    crypto_hash_sha512_update(&state, bytes_of(message).data(), message.size());
    crypto_hash_sha512_final(&state, hash.data());
    Scalar k{};
    // Takes the full 64-byte hash and leaves a 32-byte scalar.
    crypto_core_ed25519_scalar_reduce(k.data(), hash.data());
    return k;
}

// Joins R and S in the order in which verify reads them, 64 bytes as 128 digits.
std::string signature_hex(const Point& r, const Scalar& s) {
    Bytes bytes(r.begin(), r.end());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return tohex(bytes);
}

// The text has to be exactly 64 digits: the copy has no bound of its own, and a shorter text would
// leave zero bytes at the end.
Point point(std::string_view text) {
    Point p{};
    const Bytes bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

// Encodings of points of order 1, 2, 4 and 8.
const Point small_order[] = {
    point("0100000000000000000000000000000000000000000000000000000000000000"),
    point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    point("0000000000000000000000000000000000000000000000000000000000000000"),
    point("0000000000000000000000000000000000000000000000000000000000000080"),
    point("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
};

TEST(Verify, RefusesASmallOrderKeyEvenWhenTheEquationHolds) {
    ASSERT_GE(sodium_init(), 0);
    for (const Point& key : small_order) {
        SCOPED_TRACE(tohex(key));
        // With [k]A the identity, R = [s]B and S = s satisfy [S]B - [k]A = R for any
        // message: a key of small order would let anyone forge.
        Scalar s{};
        crypto_core_ed25519_scalar_random(s.data());
        Point r{};
        // The usual clamping would change bits of s, and R would no longer be [s]B for the s that
        // goes into the signature.
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), s.data()), 0);
        std::string message;
        // The orders of these points divide 8, so [k]A is the identity whenever k is a multiple of
        // 8. The scalar is little-endian, so the low three bits of its first byte decide that. A
        // new counter gives a new hash, and about one message in eight fits.
        for (int i = 0;; ++i) {
            message = "forged " + std::to_string(i);
            if ((challenge(r, key, message)[0] & 7) == 0)
                break;
        }
        EXPECT_FALSE(verify(tohex(key), signature_hex(r, s), bytes_of(message)));
    }
}

TEST(Verify, RefusesASmallOrderREvenWhenTheEquationHolds) {
    ASSERT_GE(sodium_init(), 0);
    // A = [a]B, R = the identity and S = k·a satisfy [S]B - [k]A = R.
    Scalar a{};
    crypto_core_ed25519_scalar_random(a.data());
    Point key{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(key.data(), a.data()), 0);
    const Point& identity = small_order[0];
    const std::string message = "identity R";
    Scalar s{};
    // With S = k·a, [S]B and [k]A are the same point and their difference is the identity, which
    // is the R used here.
    crypto_core_ed25519_scalar_mul(s.data(), challenge(identity, key, message).data(), a.data());
    EXPECT_FALSE(verify(tohex(key), signature_hex(identity, s), bytes_of(message)));

    // The same construction with a proper R verifies, so only the small order refuses it.
    Scalar nonce{};
    crypto_core_ed25519_scalar_random(nonce.data());
    Point r{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), nonce.data()), 0);
    Scalar ka{};
    // R is part of the hash, so k has to be computed anew for the new R. Adding the nonce gives S
    // = nonce + k·a, and [S]B - [k]A leaves [nonce]B, which is R.
    crypto_core_ed25519_scalar_mul(ka.data(), challenge(r, key, message).data(), a.data());
    Scalar proper{};
    crypto_core_ed25519_scalar_add(proper.data(), nonce.data(), ka.data());
    EXPECT_TRUE(verify(tohex(key), signature_hex(r, proper), bytes_of(message)));
}

TEST(Verify, RefusesAKeyThatIsNotAPoint) {
    // y = 2 has no x on the curve.
    const auto& vector = rfc8032[0];
    // The key has the right length and valid digits, so it passes decoding and has to be refused
    // as a point.
    EXPECT_FALSE(verify("0200000000000000000000000000000000000000000000000000000000000000",
                        vector.signature, {}));
}

TEST(Manifest, IsSixLinesEachEndedByALineFeed) {
    const std::string digest(64, 'a');
    EXPECT_EQ(manifest("pixel-forge/star-hopper", "1.4.0", "macos-aarch64", digest, 1234),
              "kivo-native-v1\npixel-forge/star-hopper\n1.4.0\nmacos-aarch64\n" + digest +
                  "\n1234\n");
    // A size of 0 is still written out, so the last line is not left empty.
    EXPECT_EQ(manifest("a/b", "0.0.1", "default", digest, 0),
              "kivo-native-v1\na/b\n0.0.1\ndefault\n" + digest + "\n0\n");
    // The largest size must appear as an unsigned decimal; a signed conversion on the way would
    // print -1.
    EXPECT_TRUE(manifest("a/b", "1.0.0", "default", digest, UINT64_MAX)
                    .ends_with("\n18446744073709551615\n"));
}

TEST(Delegation, MessageIsFiveLinesEachEndedByALineFeed) {
    const std::string root(64, 'b');
    const std::string key(64, 'c');
    EXPECT_EQ(delegation_message("pixel-forge/star-hopper", root, 3, key),
              "kivo-delegation-v1\npixel-forge/star-hopper\n" + root + "\n3\n" + key + "\n");
    // The generation is unsigned too, at 32 bits, and its largest value stands in full before the
    // key.
    EXPECT_TRUE(
        delegation_message("a/b", root, UINT32_MAX, key).ends_with("\n4294967295\n" + key + "\n"));
}

TEST(Delegation, IsValidForTheProjectItsRootCertified) {
    const Signer root;
    const Signer release;
    const auto delegation =
        make_delegation(root, "pixel-forge/star-hopper", 3, release.public_hex());
    EXPECT_TRUE(delegation.valid("pixel-forge/star-hopper"));
    EXPECT_FALSE(delegation.valid("pixel-forge/other"));
    // The project is compared exactly; a trailing space makes it another project.
    EXPECT_FALSE(delegation.valid("pixel-forge/star-hopper "));

    Delegation root_upper = delegation;
    root_upper.root = upper(root_upper.root);
    // The message holds the root as stored, so a different spelling breaks the certificate.
    EXPECT_FALSE(root_upper.valid("pixel-forge/star-hopper"));

    Delegation other_generation = delegation;
    // The certificate was made over generation 3, so changing the field alone no longer matches
    // the signed text.
    other_generation.generation = 4;
    EXPECT_FALSE(other_generation.valid("pixel-forge/star-hopper"));

    const Signer stranger;
    Delegation forged = delegation;
    // The stranger signs exactly the right text, so what fails is the signer: the certificate has
    // to verify under the delegation's root.
    forged.certificate = stranger.sign(
        delegation_message("pixel-forge/star-hopper", delegation.root, 3, delegation.key));
    EXPECT_FALSE(forged.valid("pixel-forge/star-hopper"));
}

TEST(Delegation, IsInvalidWithGenerationZeroOrAMalformedKeyEvenWhenCertified) {
    const Signer root;
    // The secret half is dropped with the temporary, since these tests sign nothing with the
    // release key.
    const std::string key = Signer().public_hex();
    const std::string project = "a/b";
    EXPECT_FALSE(make_delegation(root, project, 0, key).valid(project));
    EXPECT_FALSE(make_delegation(root, project, 1, key.substr(1)).valid(project));
    EXPECT_FALSE(make_delegation(root, project, 1, key + "0").valid(project));
    EXPECT_FALSE(make_delegation(root, project, 1, "z" + key.substr(1)).valid(project));
    // An upper-case key passes because the certificate was made over that same spelling. In the
    // test above the root was respelled after signing, which broke it.
    EXPECT_TRUE(make_delegation(root, project, 1, upper(key)).valid(project));
    EXPECT_TRUE(make_delegation(root, project, UINT32_MAX, key).valid(project));
}

// The values a proof is checked against, with defaults that suit a valid package. The root starts
// empty and has to be set from a Signer before use.
struct Package {
    std::string root;
    std::string project = "pixel-forge/star-hopper";
    std::string version = "1.4.0";
    std::string target = "macos-aarch64";
    std::string digest = std::string(64, 'c');
    std::uint64_t size = 4096;
};

// Passes the package's fields in the order Proof::valid expects, so a test can alter one field by
// name and leave the rest alone.
bool valid(const Proof& proof, const Package& p) {
    return proof.valid(p.root, p.project, p.version, p.target, p.digest, p.size);
}

TEST(Proof, IsValidOnlyForTheRootAndPackageItSigned) {
    const Signer root;
    const Signer release;
    Package package;
    package.root = root.public_hex();
    // Two signatures form the chain: the root certifies the release key for the project, and the
    // release key signs the manifest of this one package.
    const Proof proof{make_delegation(root, package.project, 2, release.public_hex()),
                      release.sign(manifest(package.project, package.version, package.target,
                                            package.digest, package.size))};
    EXPECT_TRUE(valid(proof, package));

    // Each change is made to a fresh copy, so the cases do not add up and every refusal has a
    // single cause.
    const auto changed = [&](auto change) {
        Package other = package;
        change(other);
        return valid(proof, other);
    };
    EXPECT_FALSE(changed([](Package& p) { p.root = Signer().public_hex(); }));
    // The root has to match in spelling as well as in value, so the same key in upper case is
    // refused.
    EXPECT_FALSE(changed([](Package& p) { p.root = upper(p.root); }));
    EXPECT_FALSE(changed([](Package& p) { p.project = "pixel-forge/other"; }));
    EXPECT_FALSE(changed([](Package& p) { p.version = "1.4.1"; }));
    EXPECT_FALSE(changed([](Package& p) { p.target = "default"; }));
    EXPECT_FALSE(changed([](Package& p) { p.digest = std::string(64, 'd'); }));
    EXPECT_FALSE(changed([](Package& p) { p.size = 4097; }));

    // The root's own signature on the manifest does not count: the package has to be signed by the
    // key named in the delegation.
    Proof signed_by_root = proof;
    signed_by_root.signature = root.sign(
        manifest(package.project, package.version, package.target, package.digest, package.size));
    EXPECT_FALSE(valid(signed_by_root, package));

    Proof uncertified = proof;
    // Generation 0 is invalid in itself and also departs from the certified 2. A good manifest
    // signature does not make up for a bad delegation.
    uncertified.delegation.generation = 0;
    EXPECT_FALSE(valid(uncertified, package));
}

TEST(Proof, SignedForNoTargetUsesDefault) {
    const Signer root;
    const Signer release;
    Package package;
    package.root = root.public_hex();
    package.target = "default";
    package.size = 0;
    // The signed text is spelled out here instead of coming from manifest(), so a change of layout
    // that altered signing and checking alike would still be noticed.
    const Proof proof{make_delegation(root, package.project, 1, release.public_hex()),
                      release.sign("kivo-native-v1\npixel-forge/star-hopper\n1.4.0\ndefault\n" +
                                   package.digest + "\n0\n")};
    EXPECT_TRUE(valid(proof, package));
}

}  // namespace
