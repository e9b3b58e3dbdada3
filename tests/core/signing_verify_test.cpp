#include "../support/folders.hpp"
#include "kivo/cache.hpp"
#include "kivo/http.hpp"
#include "kivo/signing.hpp"

#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kivo::Error;
using kivo::signing::Artifact;
using kivo::signing::Delegation;
using kivo::signing::KeyPair;
using kivo::signing::Proof;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;

constexpr std::string_view project = "pixel-forge/star-hopper";
constexpr std::string_view version = "1.4.0";
const std::string archive_digest(64, 'b');
constexpr std::uint64_t archive_size = 52'000;

KeyPair new_key() {
    auto key = KeyPair::generate();
    EXPECT_TRUE(key.has_value());
    return *key;
}

Delegation delegation(const KeyPair& root, std::uint32_t generation, const KeyPair& release,
                      std::string_view for_project = project) {
    auto made = kivo::signing::delegate(root, for_project, generation, release.public_hex());
    EXPECT_TRUE(made.has_value());
    return *made;
}

Proof proof(const KeyPair& release, const Delegation& under,
            std::string_view target = "macos-aarch64", std::uint64_t size = archive_size) {
    auto made = kivo::signing::sign(release, under, project, version, target, archive_digest, size);
    EXPECT_TRUE(made.has_value()) << made.error().display();
    return *made;
}

std::string policy(const std::optional<Delegation>& current, bool legacy) {
    nlohmann::ordered_json body = {{"delegation", nullptr}, {"legacy", legacy}};
    if (current)
        body["delegation"] = kivo::signing::encode(*current);
    return body.dump();
}

// A registry on loopback that answers signing-policy reads with a body and status the test
// sets, and records what it was asked.
class PolicyServer {
  public:
    PolicyServer() {
        loopback_.server.Get(R"(/v2/([^/]+)/([^/]+)/signing)",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 std::lock_guard lock(mutex_);
                                 requests_.push_back(request);
                                 response.status = status_;
                                 response.set_content(body_, "application/json");
                             });
        loopback_.start();
    }

    std::string base() const { return loopback_.base(); }
    void answer(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        status_ = status;
    }
    std::vector<httplib::Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::string body_ = R"({"legacy":false})";
    int status_ = 200;
    std::vector<httplib::Request> requests_;
    // Last, so that it stops before the state its handler uses goes away.
    kivo::test::LoopbackServer loopback_;
};

class SigningVerify : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    PolicyServer registry;
    kivo::http::Agent agent;
    KeyPair root = new_key();
    KeyPair release_key = new_key();
    Delegation current = delegation(root, 5, release_key);

    kivo::Result<void> verify(const Proof* signed_by,
                              std::optional<std::string_view> target = "macos-aarch64",
                              std::string_view base = {}) {
        const Artifact release{project, version, archive_digest, archive_size, signed_by};
        return kivo::signing::verify(agent, kivo::test::home_folders(),
                                     base.empty() ? registry.base() : base, release, target);
    }
    std::filesystem::path pin() const {
        return *kivo::signing::pin_path(kivo::test::home_folders(), registry.base(), project);
    }
    static void expect_invalid(const kivo::Result<void>& result, std::string_view message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<Error::Invalid>()) << result.error().display();
        EXPECT_EQ(result.error().display(), message);
    }
};

TEST_F(SigningVerify, AsksForThePolicyOfThisVersionOnceWithoutAuthorisation) {
    const Proof signed_release = proof(release_key, current);
    registry.answer(policy(current, false));
    ASSERT_TRUE(verify(&signed_release, "macos-aarch64", registry.base() + "//"));
    const auto requests = registry.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v2/pixel-forge/star-hopper/signing");
    EXPECT_EQ(requests[0].get_param_value("version"), version);
    EXPECT_FALSE(requests[0].has_header("Authorization"));

    // The trailing "/" named the same registry, so the root is pinned under its plain form.
    std::ifstream in(pin());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), root.public_hex());
}

TEST_F(SigningVerify, AcceptsAnUnsignedProjectWithoutPinningIt) {
    registry.answer(policy(std::nullopt, false));
    EXPECT_TRUE(verify(nullptr));
    registry.answer(R"({"legacy":false})");
    EXPECT_TRUE(verify(nullptr));
    EXPECT_FALSE(std::filesystem::exists(pin().parent_path()));
}

TEST_F(SigningVerify, RefusesToDropTheSigningPolicyOfAProjectThatSigned) {
    const Proof signed_release = proof(release_key, current);
    for (const bool legacy : {false, true}) {
        // A release with a proof needs a policy to check it against.
        registry.answer(policy(std::nullopt, legacy));
        expect_invalid(verify(&signed_release), "Missing project signing policy");
    }
    registry.answer(policy(current, false));
    ASSERT_TRUE(verify(&signed_release));
    for (const bool legacy : {false, true}) {
        registry.answer(policy(std::nullopt, legacy));
        expect_invalid(verify(nullptr), "Missing project signing policy");
    }
}

TEST_F(SigningVerify, LegacyExcusesOnlyAMissingProof) {
    registry.answer(policy(current, true));
    EXPECT_TRUE(verify(nullptr));
    EXPECT_TRUE(std::filesystem::exists(pin()));
    Proof tampered = proof(release_key, current);
    tampered.signature[0] = tampered.signature[0] == 'a' ? 'b' : 'a';
    expect_invalid(verify(&tampered), "Native release signature verification failed");

    registry.answer(policy(current, false));
    expect_invalid(verify(nullptr), "Native release signature verification failed");
}

TEST_F(SigningVerify, OncePinnedNoPolicyLetsAReleaseWithoutProofIn) {
    const Proof signed_release = proof(release_key, current);
    const KeyPair next_key = new_key();
    const Delegation rotated = delegation(root, 6, next_key);
    // What pins the root: a signed release, or the first use of a project that still
    // marks some releases legacy (taken unsigned, as nothing is known of the project yet).
    const std::vector<std::pair<std::string, std::function<void()>>> pinned_by = {
        {"a signed release",
         [&] {
             registry.answer(policy(current, false));
             ASSERT_TRUE(verify(&signed_release));
         }},
        {"an unsigned release at the first use",
         [&] {
             registry.answer(policy(current, true));
             ASSERT_TRUE(verify(nullptr));
         }},
    };
    for (const auto& [what, pin_root] : pinned_by) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(*kivo::cache::kept_root(kivo::test::home_folders()) /
                                    "trusted-roots");
        pin_root();
        ASSERT_TRUE(std::filesystem::exists(pin()));
        // The registry flips "legacy" on, under the current or a rotated delegation, and
        // a launcher started afresh (nothing but the pin remembered) still asks for a proof.
        for (const auto& under : {current, rotated}) {
            registry.answer(policy(under, true));
            kivo::http::Agent restarted;
            const Artifact unsigned_release{project, version, archive_digest, archive_size,
                                            nullptr};
            expect_invalid(kivo::signing::verify(restarted, kivo::test::home_folders(),
                                                 registry.base(), unsigned_release,
                                                 "macos-aarch64"),
                           "Native release signature verification failed");
        }
        // Proofs keep verifying as before.
        registry.answer(policy(rotated, true));
        EXPECT_TRUE(verify(&signed_release));
    }
}

TEST_F(SigningVerify, AcceptsProofsOfOlderGenerationsOfTheSameRootOnly) {
    registry.answer(policy(current, false));
    const KeyPair old_key = new_key();
    const Proof older = proof(old_key, delegation(root, 3, old_key));
    EXPECT_TRUE(verify(&older));
    EXPECT_TRUE(verify(&older, "macos-aarch64", registry.base() + "/"));

    const Proof newer = proof(release_key, delegation(root, 6, release_key));
    expect_invalid(verify(&newer), "Native release signature verification failed");

    const KeyPair other_root = new_key();
    const Proof foreign = proof(release_key, delegation(other_root, 5, release_key));
    expect_invalid(verify(&foreign), "Native release signature verification failed");

    const Proof other_package = proof(release_key, current, "macos-aarch64", archive_size + 1);
    expect_invalid(verify(&other_package), "Native release signature verification failed");
}

TEST_F(SigningVerify, ChecksAReleaseChosenWithoutTargetKeyAgainstDefault) {
    registry.answer(policy(current, false));
    const Proof unbound = proof(release_key, current, "default");
    EXPECT_TRUE(verify(&unbound, std::nullopt));
    expect_invalid(verify(&unbound, "macos-aarch64"),
                   "Native release signature verification failed");
    const Proof bound = proof(release_key, current, "macos-aarch64");
    expect_invalid(verify(&bound, std::nullopt), "Native release signature verification failed");
}

TEST_F(SigningVerify, RefusesAnInvalidPolicyDelegationWithoutPinningIt) {
    const Proof signed_release = proof(release_key, current);
    std::vector<Delegation> invalid(4, current);
    invalid[0] = delegation(root, 0, release_key);
    invalid[1].key.pop_back();
    invalid[2].key += "0";
    invalid[3] = delegation(root, 5, release_key, "pixel-forge/other");
    for (const auto& bad : invalid) {
        registry.answer(policy(bad, true));
        expect_invalid(verify(&signed_release), "Invalid project signing policy");
        expect_invalid(verify(nullptr), "Invalid project signing policy");
    }
    EXPECT_FALSE(std::filesystem::exists(pin()));
}

TEST_F(SigningVerify, RefusesAPolicyUnderAnotherRootOnceOneIsPinned) {
    const Proof signed_release = proof(release_key, current);
    registry.answer(policy(current, true));
    ASSERT_TRUE(verify(&signed_release));

    const KeyPair other_root = new_key();
    const Delegation replaced = delegation(other_root, 6, release_key);
    registry.answer(policy(replaced, true));
    expect_invalid(verify(&signed_release), "Project signing root changed");
    expect_invalid(verify(nullptr), "Project signing root changed");

    // The same root spelled in upper case is another text, certified as such.
    Delegation shouted = current;
    shouted.root = root.public_hex();
    for (char& c : shouted.root)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    shouted.certificate = *root.sign("kivo-delegation-v1\n" + std::string(project) + "\n" +
                                     shouted.root + "\n5\n" + shouted.key + "\n");
    ASSERT_TRUE(shouted.valid(project));
    registry.answer(policy(shouted, true));
    expect_invalid(verify(nullptr), "Project signing root changed");
}

TEST_F(SigningVerify, ChecksTheProjectAndHomeBeforeAnyRequest) {
    const Artifact malformed{"Pixel-forge/star-hopper", version, archive_digest, archive_size,
                             nullptr};
    auto result = kivo::signing::verify(agent, kivo::test::home_folders(), registry.base(),
                                        malformed, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Input>());
    EXPECT_EQ(result.error().display(), "Expected namespace/project");
    {
        const ScopedEnv no_home("HOME", nullptr);
        result = verify(nullptr);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "HOME is required to cache releases");
    }
    EXPECT_TRUE(registry.requests().empty());
}

TEST_F(SigningVerify, FailsOnTheFirstFailedPolicyRead) {
    registry.answer("unavailable", 503);
    auto result = verify(nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Http>());
    EXPECT_EQ(result.error().display(), "http status: 503");
    EXPECT_EQ(registry.requests().size(), 1u) << "the policy read is never retried";

    for (const std::string body : {"", "null", "{\"legacy\":true} {}", "{\"legacy\":1}"}) {
        registry.answer(body);
        result = verify(nullptr);
        ASSERT_FALSE(result.has_value()) << body;
        EXPECT_TRUE(result.error().is<Error::Json>()) << body;
    }
}

TEST_F(SigningVerify, ReadsPolicyBodiesUpToTenMebibytes) {
    std::string body = policy(std::nullopt, false);
    body.resize(10 * 1024 * 1024, ' ');
    registry.answer(body);
    EXPECT_TRUE(verify(nullptr));
    registry.answer(body + " ");
    const auto result = verify(nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Http>());
    EXPECT_EQ(result.error().display(), "the response body is larger than request limit: 10485760");
}

TEST_F(SigningVerify, FailsWhenTheRegistryCannotBeReached) {
    // Nothing listens on a port that the system has just handed out and taken back.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    const auto result =
        verify(nullptr, "macos-aarch64", "http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Http>());
}

TEST_F(SigningVerify, ReportsAPinThatCannotBeLookedUp) {
    std::filesystem::create_directories(*kivo::cache::kept_root(kivo::test::home_folders()));
    std::ofstream(*kivo::cache::kept_root(kivo::test::home_folders()) / "trusted-roots")
        << "in the way";
    registry.answer(policy(std::nullopt, false));
    const auto result = verify(nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Io>());
}

TEST_F(SigningVerify, ADanglingLinkAtThePinCountsAsAPinForTheCheckAndThePinning) {
    std::filesystem::create_directories(pin().parent_path());
    std::filesystem::create_symlink(home / "nowhere", pin());
    // The check before an unsigned release sees what the pinning would find in its way.
    registry.answer(policy(std::nullopt, false));
    expect_invalid(verify(nullptr), "Missing project signing policy");
    const Proof signed_release = proof(release_key, current);
    registry.answer(policy(current, false));
    const auto pinned = verify(&signed_release);
    ASSERT_FALSE(pinned.has_value());
    EXPECT_TRUE(pinned.error().is<Error::Io>()) << pinned.error().display();
    EXPECT_FALSE(std::filesystem::exists(home / "nowhere"));
}

}  // namespace
