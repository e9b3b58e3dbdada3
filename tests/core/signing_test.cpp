#include "../support/folders.hpp"
#include "kivo/cache.hpp"
#include "kivo/digest.hpp"
#include "kivo/signing.hpp"

#include "../support/rfc8032.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kivo::Error;
using kivo::signing::Delegation;
using kivo::signing::KeyPair;
using kivo::signing::Proof;
using kivo::test::rfc8032;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}
void write_file(const std::filesystem::path& path, const Bytes& content) {
    write_file(path,
               std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

KeyPair new_key() {
    auto key = KeyPair::generate();
    EXPECT_TRUE(key.has_value());
    return *key;
}

Delegation new_delegation(const KeyPair& root, std::string_view project, std::uint32_t generation,
                          std::string_view key) {
    auto delegation = kivo::signing::delegate(root, project, generation, key);
    EXPECT_TRUE(delegation.has_value());
    return *delegation;
}

template <typename T>
void expect_error(const kivo::Result<T>& result, std::string_view text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), text);
}

KeyPair rfc_key(std::size_t index) {
    const Bytes seed = unhex(rfc8032[index].seed);
    auto key = KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_TRUE(key.has_value());
    return *key;
}

TEST(KeyPair, ReproducesTheRfc8032KeysAndSignatures) {
    for (std::size_t i = 0; i < std::size(rfc8032); ++i) {
        const auto key = rfc_key(i);
        EXPECT_EQ(key.public_hex(), rfc8032[i].public_key);
        EXPECT_EQ(key.sign(unhex(rfc8032[i].message)), rfc8032[i].signature);
    }
}

// The parts of a PKCS#8 document for the seed of RFC 8032 TEST 1.
const Bytes seed1 = unhex(rfc8032[0].seed);
const Bytes public1 = unhex(rfc8032[0].public_key);
const Bytes algorithm = unhex("300506032b6570");
const Bytes private_key = concat({unhex("04220420"), seed1});
const Bytes public_implicit = concat({unhex("812100"), public1});
const Bytes public_wrapped = concat({unhex("a123032100"), public1});

Bytes sequence(const Bytes& content) {
    return concat({{0x30, static_cast<std::uint8_t>(content.size())}, content});
}

TEST(KeyPair, ReadsPkcs8Version2WithThePublicKeyInEitherTagging) {
    const auto own = rfc_key(0).pkcs8();
    EXPECT_EQ(own, sequence(concat({unhex("020101"), algorithm, private_key, public_implicit})));
    for (const Bytes& der :
         {own, sequence(concat({unhex("020101"), algorithm, private_key, public_wrapped}))}) {
        const auto key = KeyPair::from_pkcs8(der);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(key->public_hex(), rfc8032[0].public_key);
    }
}

// Version 1 as OpenSSL writes an Ed25519 key (no public key).
Bytes openssl_pkcs8(const Bytes& seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(key);
    return out;
}

std::string pem(const Bytes& der) {
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    base64.resize(
        static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                 der.data(), static_cast<int>(der.size()))));
    return "-----BEGIN PRIVATE KEY-----\n" + base64 + "\n-----END PRIVATE KEY-----\n";
}

TEST(KeyPair, RefusesEveryOtherPrivateKeyDocument) {
    const Bytes good = rfc_key(0).pkcs8();
    const Bytes other_public = unhex(rfc8032[1].public_key);
    const std::string text = pem(good);
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"version 1", sequence(concat({unhex("020100"), algorithm, private_key}))},
        {"version 1 from OpenSSL", openssl_pkcs8(seed1)},
        {"version 2 without public key",
         sequence(concat({unhex("020101"), algorithm, private_key}))},
        {"version 3", sequence(concat({unhex("020102"), algorithm, private_key, public_implicit}))},
        {"public key of another seed", sequence(concat({unhex("020101"), algorithm, private_key,
                                                        unhex("812100"), other_public}))},
        {"Ed448 identifier", sequence(concat({unhex("020101"), unhex("300506032b6571"), private_key,
                                              public_implicit}))},
        {"algorithm parameters", sequence(concat({unhex("020101"), unhex("300706032b65700500"),
                                                  private_key, public_implicit}))},
        {"attributes", sequence(concat({unhex("020101"), algorithm, private_key, unhex("a000"),
                                        public_implicit}))},
        {"unused bits in the public key",
         sequence(concat({unhex("020101"), algorithm, private_key, unhex("812101"), public1}))},
        {"seed not wrapped",
         sequence(concat({unhex("020101"), algorithm, unhex("0420"), seed1, public_implicit}))},
        {"long length form", concat({unhex("308151"), Bytes(good.begin() + 2, good.end())})},
        {"trailing byte", concat({good, {0x00}})},
        {"trailing line end", concat({good, {'\n'}})},
        {"text form", Bytes(text.begin(), text.end())},
        {"empty", {}},
    };
    for (std::size_t length = 1; length < good.size(); ++length)
        cases.emplace_back("first " + std::to_string(length) + " bytes",
                           Bytes(good.begin(), good.begin() + static_cast<long>(length)));
    for (const auto& [name, der] : cases) {
        SCOPED_TRACE(name);
        const auto key = KeyPair::from_pkcs8(der);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().is<Error::Input>());
        EXPECT_EQ(key.error().display(), "Invalid Ed25519 private key");
    }
}

TEST(SigningRecords, PolicyBodiesDecodeStrictly) {
    const auto root = new_key();
    const auto delegation = new_delegation(root, "a/b", 7, new_key().public_hex());
    const std::string encoded = kivo::signing::encode(delegation).dump();
    EXPECT_EQ(encoded, R"({"root":")" + delegation.root + R"(","key":")" + delegation.key +
                           R"(","generation":7,"certificate":")" + delegation.certificate +
                           R"("})");

    const auto full = kivo::signing::decode_policy(R"({"delegation":)" + encoded +
                                                   R"(,"legacy":true,"extra":1} )" + "\n");
    ASSERT_TRUE(full.has_value()) << full.error().display();
    ASSERT_TRUE(full->delegation.has_value());
    EXPECT_EQ(kivo::signing::encode(*full->delegation), kivo::signing::encode(delegation));
    EXPECT_TRUE(full->legacy);
    for (const std::string body :
         {R"({"legacy":false})", R"({"delegation":null,"legacy":false})"}) {
        const auto unsigned_policy = kivo::signing::decode_policy(body);
        ASSERT_TRUE(unsigned_policy.has_value()) << body;
        EXPECT_FALSE(unsigned_policy->delegation.has_value());
        EXPECT_FALSE(unsigned_policy->legacy);
    }

    const std::string key = delegation.key;
    const auto with = [&](std::string generation) {
        return R"({"legacy":false,"delegation":{"root":"r","key":"k","certificate":"c",)" +
               ("\"generation\":" + generation) + "}}";
    };
    const std::pair<std::string, std::string> refused[] = {
        {"null", "invalid type: null, expected a signing policy"},
        {"[]", "invalid type: array, expected a signing policy"},
        {"{}", R"(missing field "legacy")"},
        {R"({"legacy":"false"})",
         R"(invalid type: string "false", expected a boolean for "legacy")"},
        {R"({"legacy":false,"delegation":5})", "invalid type: integer 5, expected a delegation"},
        {R"({"legacy":false,"delegation":{"root":"r","key":"k","generation":1}})",
         R"(missing field "certificate")"},
        {with("-1"),
         R"(invalid value: integer -1, expected an unsigned 32-bit integer for "generation")"},
        {with("4294967296"),
         R"(invalid value: integer 4294967296, expected an unsigned 32-bit integer for "generation")"},
        {with("1.0"),
         R"(invalid type: number 1.0, expected an unsigned 32-bit integer for "generation")"},
        {with("\"1\""),
         R"(invalid type: string "1", expected an unsigned 32-bit integer for "generation")"},
    };
    for (const auto& [body, message] : refused) {
        SCOPED_TRACE(body);
        const auto policy = kivo::signing::decode_policy(body);
        ASSERT_FALSE(policy.has_value());
        EXPECT_TRUE(policy.error().is<Error::Json>());
        EXPECT_EQ(policy.error().display(), message);
    }
    EXPECT_TRUE(kivo::signing::decode_policy(with("4294967295")).has_value());
    // Trailing text is a decoding failure, not a missing policy.
    const auto trailing = kivo::signing::decode_policy(R"({"legacy":true} x)");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_TRUE(trailing.error().is<Error::Json>());
}

TEST(SigningRecords, ProofsKeepTheirMemberOrderThroughEncoding) {
    const auto root = new_key();
    const Proof proof{new_delegation(root, "a/b", 1, root.public_hex()), std::string(128, 'e')};
    const auto json = kivo::signing::encode(proof);
    EXPECT_TRUE(json.dump().starts_with(R"({"delegation":{"root":)"));
    EXPECT_TRUE(json.dump().ends_with(R"(},"signature":")" + proof.signature + "\"}"));
    const auto decoded = kivo::signing::decode_proof(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(kivo::signing::encode(*decoded), json);
    expect_error(kivo::signing::decode_proof(nlohmann::json::parse(R"({"delegation":null})")),
                 "invalid type: null, expected a delegation");
}

// A publisher's two files: the release key and the project's delegation.
struct Publisher {
    TempDir dir;
    KeyPair root = new_key();
    KeyPair release = new_key();
    std::string project = "pixel-forge/star-hopper";
    Delegation delegation = new_delegation(root, project, 2, release.public_hex());

    Publisher() {
        write_file(key_file(), release.pkcs8());
        write_delegation(delegation);
    }
    std::filesystem::path key_file() const { return dir / "release.der"; }
    std::filesystem::path delegation_file() const { return dir / "delegation.json"; }
    void write_delegation(const Delegation& d) const {
        write_file(delegation_file(), kivo::signing::encode(d).dump());
    }
    kivo::Result<Proof> sign(std::string_view target = "macos-aarch64") const {
        return kivo::signing::sign(key_file(), delegation_file(), project, "1.4.0", target,
                                   std::string(64, 'a'), 1000);
    }
};

TEST(Sign, MakesADeterministicProofThatVerifiesForExactlyThisPackage) {
    const Publisher publisher;
    const auto proof = publisher.sign();
    ASSERT_TRUE(proof.has_value()) << proof.error().display();
    EXPECT_EQ(kivo::signing::encode(proof->delegation),
              kivo::signing::encode(publisher.delegation));
    EXPECT_EQ(proof->signature.size(), 128u);
    EXPECT_EQ(proof->signature, kivo::hex(unhex(proof->signature)));
    EXPECT_EQ(publisher.sign()->signature, proof->signature);

    const std::string root = publisher.root.public_hex();
    const std::string digest(64, 'a');
    EXPECT_TRUE(proof->valid(root, publisher.project, "1.4.0", "macos-aarch64", digest, 1000));
    EXPECT_FALSE(proof->valid(root, publisher.project, "1.4.1", "macos-aarch64", digest, 1000));
    EXPECT_FALSE(proof->valid(root, publisher.project, "1.4.0", "default", digest, 1000));
    EXPECT_FALSE(proof->valid(root, publisher.project, "1.4.0", "macos-aarch64", digest, 1001));
    EXPECT_FALSE(proof->valid(root, "pixel-forge/other", "1.4.0", "macos-aarch64", digest, 1000));

    const auto unbound = publisher.sign("default");
    ASSERT_TRUE(unbound.has_value());
    EXPECT_TRUE(unbound->valid(root, publisher.project, "1.4.0", "default", digest, 1000));
}

TEST(Sign, RefusesADelegationThatDoesNotAuthoriseExactlyThisKeyForThisProject) {
    const Publisher publisher;
    const std::string key = publisher.release.public_hex();
    const Delegation refused[] = {
        new_delegation(publisher.root, "pixel-forge/other", 2, key),
        new_delegation(publisher.root, publisher.project, 2, new_key().public_hex()),
        new_delegation(publisher.root, publisher.project, 2, upper(key)),
        new_delegation(publisher.root, publisher.project, 0, key),
        [&] {
            auto d = publisher.delegation;
            d.generation = 3;  // no longer what the root certified
            return d;
        }(),
    };
    for (const auto& delegation : refused) {
        publisher.write_delegation(delegation);
        const auto proof = publisher.sign();
        ASSERT_FALSE(proof.has_value());
        EXPECT_TRUE(proof.error().is<Error::Invalid>());
        EXPECT_EQ(proof.error().display(), "Release key does not match the project delegation");
    }
}

TEST(Sign, ReportsUnreadableAndMalformedFiles) {
    Publisher publisher;
    std::filesystem::rename(publisher.delegation_file(), publisher.dir / "away.json");
    auto proof = publisher.sign();
    ASSERT_FALSE(proof.has_value());
    EXPECT_TRUE(proof.error().is<Error::Io>());

    write_file(publisher.delegation_file(),
               kivo::signing::encode(publisher.delegation).dump() + " x");
    proof = publisher.sign();
    ASSERT_FALSE(proof.has_value());
    EXPECT_TRUE(proof.error().is<Error::Json>());
    write_file(publisher.delegation_file(),
               kivo::signing::encode(publisher.delegation).dump() + " \n");
    EXPECT_TRUE(publisher.sign().has_value());

    // The key is read and checked first.
    write_file(publisher.key_file(), pem(publisher.release.pkcs8()));
    expect_error(publisher.sign(), "Invalid Ed25519 private key");
    std::filesystem::remove(publisher.key_file());
    proof = publisher.sign();
    ASSERT_FALSE(proof.has_value());
    EXPECT_TRUE(proof.error().is<Error::Io>());
    EXPECT_EQ(proof.error().os_code(), ENOENT);
}

// A fresh cache root for each test.
class Pinning : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    std::string root = new_key().public_hex();

    static std::filesystem::path pins() {
        return *kivo::cache::kept_root(kivo::test::home_folders()) / "trusted-roots";
    }
};

TEST_F(Pinning, PinsTheFirstRootAndThenAcceptsOnlyTheSameText) {
    const std::string registry = "http://127.0.0.1:9000";
    EXPECT_EQ(kivo::signing::pin_trusted_root(kivo::test::home_folders(), registry,
                                              "pixel-forge/star-hopper", root),
              kivo::signing::Pinned::now);
    const auto pin = pins() / kivo::digest(registry) / "pixel-forge" / "star-hopper";
    EXPECT_EQ(read_text(pin), root);
    EXPECT_EQ(
        *kivo::signing::pin_path(kivo::test::home_folders(), registry, "pixel-forge/star-hopper"),
        pin);

    EXPECT_EQ(kivo::signing::pin_trusted_root(kivo::test::home_folders(), registry,
                                              "pixel-forge/star-hopper", root),
              kivo::signing::Pinned::before);
    EXPECT_EQ(kivo::signing::pin_trusted_root(kivo::test::home_folders(), registry + "//",
                                              "pixel-forge/star-hopper", root),
              kivo::signing::Pinned::before);
    for (const auto& other : {new_key().public_hex(), upper(root)}) {
        const auto changed = kivo::signing::pin_trusted_root(
            kivo::test::home_folders(), registry + "/", "pixel-forge/star-hopper", other);
        ASSERT_FALSE(changed.has_value());
        EXPECT_TRUE(changed.error().is<Error::Invalid>());
        EXPECT_EQ(changed.error().display(), "Project signing root changed");
    }
    EXPECT_EQ(read_text(pin), root);

    // Other projects and other registries have pins of their own.
    const auto other = new_key().public_hex();
    EXPECT_TRUE(kivo::signing::pin_trusted_root(kivo::test::home_folders(), registry,
                                                "pixel-forge/moon", other));
    EXPECT_TRUE(kivo::signing::pin_trusted_root(kivo::test::home_folders(), "http://localhost:9000",
                                                "pixel-forge/star-hopper", other));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pin.parent_path()))
        names.push_back(entry.path().filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"moon", "star-hopper"}));
}

TEST_F(Pinning, RefusesARootThatIsNotAHexPublicKeyBeforeTouchingTheDisk) {
    for (const auto& bad : {root.substr(1), root.substr(2), root + "00", std::string(),
                            root.substr(0, 63) + "g", " " + root.substr(1)}) {
        expect_error(kivo::signing::pin_trusted_root(kivo::test::home_folders(),
                                                     "http://127.0.0.1:9000", "a/b", bad),
                     "Expected hex Ed25519 public key");
    }
    EXPECT_TRUE(kivo::signing::pin_trusted_root(kivo::test::home_folders(), "http://127.0.0.1:9000",
                                                "a/b", upper(root)));
    EXPECT_EQ(read_text(*kivo::signing::pin_path(kivo::test::home_folders(),
                                                 "http://127.0.0.1:9000", "a/b")),
              upper(root));
}

TEST_F(Pinning, RefusesMalformedProjectsAndAMissingHome) {
    for (const auto* project : {"a", "a/", "/b", "a/b/c", "A/b", "a/b\n", "../b"})
        expect_error(kivo::signing::pin_trusted_root(kivo::test::home_folders(),
                                                     "http://127.0.0.1:9000", project, root),
                     "Expected namespace/project");
    EXPECT_FALSE(std::filesystem::exists(pins()));
    const ScopedEnv no_home("HOME", nullptr);
    expect_error(kivo::signing::pin_trusted_root(kivo::test::home_folders(),
                                                 "http://127.0.0.1:9000", "a/b", root),
                 "HOME is required to cache releases");
}

TEST_F(Pinning, ReportsFileSystemFailuresWithoutLeavingAPartialPin) {
    std::filesystem::create_directories(pins().parent_path());
    write_file(pins(), "not a directory");
    const auto result = kivo::signing::pin_trusted_root(kivo::test::home_folders(),
                                                        "http://127.0.0.1:9000", "a/b", root);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Io>());

    // A pin path taken by a directory is not a pin: comparing fails and nothing is left over.
    std::filesystem::remove(pins());
    const auto pin =
        *kivo::signing::pin_path(kivo::test::home_folders(), "http://127.0.0.1:9000", "a/b");
    std::filesystem::create_directories(pin);
    const auto taken = kivo::signing::pin_trusted_root(kivo::test::home_folders(),
                                                       "http://127.0.0.1:9000", "a/b", root);
    ASSERT_FALSE(taken.has_value());
    EXPECT_TRUE(taken.error().is<Error::Io>());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pin.parent_path()), {}), 1);
}

TEST_F(Pinning, ProcessesPinningAtOnceAgreeOnOneRoot) {
    constexpr int processes = 8;
    std::vector<std::string> roots;
    for (int i = 0; i < processes; ++i)
        roots.push_back(new_key().public_hex());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            (void)!::read(gate[0], &byte, 1);  // wait until every child is ready
            const auto result = kivo::signing::pin_trusted_root(
                kivo::test::home_folders(), "http://127.0.0.1:9000", "race/game", roots[i]);
            if (result)
                ::_exit(0);
            ::_exit(result.error().display() == "Project signing root changed" ? 3 : 1);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    std::string winner;
    int changed = 0;
    for (int i = 0; i < processes; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) {
            EXPECT_TRUE(winner.empty()) << "two processes pinned";
            winner = roots[i];
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 3);
            ++changed;
        }
    }
    EXPECT_EQ(changed, processes - 1);
    const auto pin =
        *kivo::signing::pin_path(kivo::test::home_folders(), "http://127.0.0.1:9000", "race/game");
    EXPECT_EQ(read_text(pin), winner);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pin.parent_path()), {}), 1)
        << "a temporary file was left behind";
}

}  // namespace
