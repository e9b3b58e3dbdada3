/*
 * These tests cover serving packages, counting downloads and checking signatures. The fixture
 * publishes one release whose macOS package is described in parts, beside a package for no
 * particular platform. Artifact requests carry a transfer id, and a later receipt with the same id
 * turns that transfer into a verified download in the statistics. The signing test makes its own
 * keys and proofs with libsodium, publishes signed releases after the unsigned one, and then
 * checks what is refused and what the signing policy reports.
 */
#include "registry_fixture.hpp"

#include <sodium.h>

namespace kivo::test {
namespace {

using http::Method;

// Transfer ids of the accepted form, 32 characters long. Two different ones let the tests tell a
// transfer with a receipt from one without.
const std::string transfer_a = std::string(32, 'a');
const std::string transfer_b = std::string(32, 'b');

class Downloads : public DevRegistry {
  protected:
    // The package is the 4 bytes of "head" followed by 3000 bytes of "x", 3004 in all. Both the
    // body alone and the joined package are uploaded, since the manifest refers to each by digest.
    void SetUp() override {
        DevRegistry::SetUp();
        key = signup("copperleaf");
        head = "head";
        body = std::string(3000, 'x');
        part = upload("copperleaf/drift-lane", key, body);
        whole = upload("copperleaf/drift-lane", key, head + body);
        // The head travels inside the manifest as a list of byte values: "head" becomes 104, 101,
        // 97, 100. The cast keeps them from being negative where char is signed.
        json inline_head = json::array();
        for (const char c : head)
            inline_head.push_back(static_cast<unsigned char>(c));
        // Digest and size describe the joined package, while the parts say how to build it, in
        // order: first the inline bytes, then the uploaded blob.
        const json incremental{{"digest", whole["digest"]},
                               {"size", whole["size"]},
                               {"parts", {{{"inline", inline_head}}, part}}};
        const auto loose = upload("copperleaf/drift-lane", key, "platform-free");
        ASSERT_EQ(publish("copperleaf/drift-lane", "1.0.0", key,
                          json{{"native", loose},
                               {"native_targets", {{"macos-aarch64", incremental}}},
                               {"web", nullptr}}),
                  201);
    }
    // The query is appended unchanged, so it must be empty or begin with a question mark.
    Answer artifact(const std::string& query, const std::string& transfer) {
        return get("/v1/copperleaf/drift-lane/artifact/1.0.0" + query,
                   {{"X-Kivo-Transfer", transfer}});
    }
    std::string key, head, body;
    json part, whole;
};

TEST_F(Downloads, ArtifactsAreServedWholeOrByPartForEachTarget) {
    EXPECT_EQ(artifact("?target=macos-aarch64", transfer_a).body, head + body);
    EXPECT_EQ(
        artifact("?target=macos-aarch64&part=" + part["digest"].get<std::string>(), transfer_a)
            .body,
        body);
    // Without a target the platform-free package is served. A target the release does not list
    // gets 404 and does not fall back to that package.
    EXPECT_EQ(artifact("", transfer_a).body, "platform-free");
    EXPECT_EQ(artifact("?target=linux-x86_64", transfer_a).status, 404);
    // Only the parts of this artifact: a digest of some other blob is not served.
    EXPECT_EQ(
        artifact("?target=macos-aarch64&part=" + whole["digest"].get<std::string>(), transfer_a)
            .status,
        404);
    EXPECT_EQ(artifact("?target=macos-aarch64", "not-a-transfer-id").status, 400);
    // An artifact needs an exact version: an unknown one is not found, and a channel name such as
    // stable is a malformed request.
    EXPECT_EQ(get("/v1/copperleaf/drift-lane/artifact/9.0.0").status, 404);
    EXPECT_EQ(get("/v1/copperleaf/drift-lane/artifact/stable").status, 400);
}

TEST_F(Downloads, AnalyticsCountBytesServedAndVerifiedDownloadsFromReceipts) {
    // Two transfers fetch the same part, but only the first sends a valid receipt. This keeps the
    // count of bytes apart from the count of verified downloads.
    artifact("?target=macos-aarch64&part=" + part["digest"].get<std::string>(), transfer_a);
    artifact("?target=macos-aarch64&part=" + part["digest"].get<std::string>(), transfer_b);
    EXPECT_EQ(send(Method::Post, "/v2/copperleaf/drift-lane/receipt", "",
                   {{"X-Kivo-Transfer", transfer_a}})
                  .status,
              200);
    // A repeated receipt counts once; unknown transfers and other projects count nothing.
    send(Method::Post, "/v2/copperleaf/drift-lane/receipt", "", {{"X-Kivo-Transfer", transfer_a}});
    EXPECT_EQ(send(Method::Post, "/v2/copperleaf/drift-lane/receipt", "",
                   {{"X-Kivo-Transfer", std::string(32, 'c')}})
                  .status,
              404);
    // The second transfer is real but belongs to another project, so its receipt is refused there
    // and it stays unverified.
    EXPECT_EQ(
        send(Method::Post, "/v2/copperleaf/other/receipt", "", {{"X-Kivo-Transfer", transfer_b}})
            .status,
        404);
    EXPECT_EQ(send(Method::Post, "/v2/copperleaf/drift-lane/receipt").status, 400);

    const auto stats = get("/v2/copperleaf/drift-lane/analytics", bearer(key)).document();
    ASSERT_EQ(stats["rows"].size(), 1u);
    const auto& row = stats["rows"][0];
    EXPECT_EQ(row["version"], "1.0.0");
    EXPECT_EQ(row["target"], "macos-aarch64");
    // Both transfers count here, with or without a receipt: 2 * 3000 = 6000 bytes. Only the part
    // was fetched, so the 4 inline bytes are not included.
    EXPECT_EQ(row["bytes"], 2 * body.size());
    EXPECT_EQ(row["verified"], 1);
    EXPECT_EQ(row["day"].get<std::string>().size(), 10u);

    // The chart: every one of the 30 days, oldest first, per version summed over targets.
    const auto& chart = stats["chart"];
    ASSERT_EQ(chart["days"].size(), 30u);
    EXPECT_EQ(chart["days"].back(), row["day"]);
    EXPECT_LT(chart["days"].front(), chart["days"].back());
    ASSERT_EQ(chart["versions"].size(), 1u);
    const auto& series = chart["versions"][0];
    EXPECT_EQ(series["version"], "1.0.0");
    // Days without downloads are present as zeros, so the expected series are 29 zeros followed by
    // 6000 bytes, and 29 zeros followed by 1 verified download.
    std::vector<std::int64_t> bytes(30, 0), verified(30, 0);
    bytes.back() = static_cast<std::int64_t>(2 * body.size());
    verified.back() = 1;
    EXPECT_EQ(series["bytes"], bytes);
    EXPECT_EQ(series["verified"], verified);
}

// A real delegation and proof, made the way publishers make them.
struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> root_public{}, release_public{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> root_secret{}, release_secret{};
    // Makes two independent key pairs: the root signs delegations and the release key signs
    // packages. The caller must have initialised libsodium before this runs.
    Signer() {
        crypto_sign_keypair(root_public.data(), root_secret.data());
        crypto_sign_keypair(release_public.data(), release_secret.data());
    }
    // The signature is kept apart from the message and has a fixed length, so the length output is
    // not asked for. It is returned as hexadecimal text, ready for JSON.
    static std::string sign(const std::string& message, const unsigned char* secret) {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret);
        return hex(signature);
    }
    // The root key certifies the release key for one project and one generation. The signed text
    // starts with a fixed label and ends each field with a newline, so its order and line ends
    // must match exactly what the registry rebuilds.
    json delegation(const std::string& project, unsigned generation) const {
        const auto root = hex(root_public), release = hex(release_public);
        return json{{"root", root},
                    {"key", release},
                    {"generation", generation},
                    {"certificate", sign("kivo-delegation-v1\n" + project + "\n" + root + "\n" +
                                             std::to_string(generation) + "\n" + release + "\n",
                                         root_secret.data())}};
    }
    // Signs the package's identity, not its bytes: project, version, target, digest and size. A
    // proof therefore cannot be moved to another version or platform, which the signing test
    // tries.
    json proof(const std::string& project, const std::string& version, const std::string& target,
               const json& blob, unsigned generation) const {
        const std::string manifest = "kivo-native-v1\n" + project + "\n" + version + "\n" + target +
                                     "\n" + blob["digest"].get<std::string>() + "\n" +
                                     std::to_string(blob["size"].get<std::uint64_t>()) + "\n";
        return json{{"delegation", delegation(project, generation)},
                    {"signature", sign(manifest, release_secret.data())}};
    }
};

TEST_F(Downloads, TheSigningPolicyCarriesTheNewestDelegationAndMarksOlderUnsignedReleases) {
    // Before anything is signed there is no delegation to report, and the existing release counts
    // as legacy.
    auto policy = get("/v2/copperleaf/drift-lane/signing?version=1.0.0").document();
    EXPECT_TRUE(policy["delegation"].is_null());
    EXPECT_EQ(policy["legacy"], true);

    // Must come before the first Signer. The call gives 0 the first time and 1 if the library is
    // initialised already, so both are accepted and only a negative result fails.
    ASSERT_EQ(sodium_init() >= 0, true);
    const Signer signer;
    // The same keys sign two releases under rising generations, so that the policy has an older
    // and a newer delegation to choose between.
    for (const auto& [version, generation] : {std::pair{"1.1.0", 1u}, std::pair{"1.2.0", 2u}}) {
        auto blob = upload("copperleaf/drift-lane", key, std::string("signed ") + version);
        blob["proof"] =
            signer.proof("copperleaf/drift-lane", version, "macos-aarch64", blob, generation);
        ASSERT_EQ(publish("copperleaf/drift-lane", version, key,
                          json{{"native_targets", {{"macos-aarch64", blob}}}, {"web", nullptr}}),
                  201);
    }
    // Proofs are checked: one for another target is refused, and so is a second root.
    auto other = upload("copperleaf/drift-lane", key, "other package");
    other["proof"] = signer.proof("copperleaf/drift-lane", "1.2.5", "linux-x86_64", other, 2);
    EXPECT_EQ(publish("copperleaf/drift-lane", "1.2.5", key,
                      json{{"native_targets", {{"macos-aarch64", other}}}, {"web", nullptr}}),
              400);
    // A new Signer has a different root. Its proof is made for the right version and target, and
    // generation 3 is newer than the stored 2, which leaves the change of root as the conflict.
    other["proof"] = Signer().proof("copperleaf/drift-lane", "1.2.5", "macos-aarch64", other, 3);
    EXPECT_EQ(publish("copperleaf/drift-lane", "1.2.5", key,
                      json{{"native_targets", {{"macos-aarch64", other}}}, {"web", nullptr}}),
              409);

    // Once a project signs, launchers refuse its unsigned packages: none is stored.
    const auto unsigned_blob = upload("copperleaf/drift-lane", key, "unsigned later");
    const auto refused = refusal(
        "PUT", "/v2/copperleaf/drift-lane/release/1.3.0",
        json{{"native_targets", {{"macos-aarch64", unsigned_blob}}}, {"web", nullptr}}.dump(),
        {{"Authorization", "Bearer " + key}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error, "Releases of copperleaf/drift-lane are signed: every native package "
                             "needs a proof by a release key of the project's root");
    // One signed package does not cover the others: the release is refused as a whole for its
    // unsigned Linux build, and the read below finds nothing stored.
    auto mixed = upload("copperleaf/drift-lane", key, "signed part of a mixed release");
    mixed["proof"] = signer.proof("copperleaf/drift-lane", "1.3.0", "macos-aarch64", mixed, 2);
    EXPECT_EQ(publish("copperleaf/drift-lane", "1.3.0", key,
                      json{{"native_targets",
                            {{"macos-aarch64", mixed}, {"linux-x86_64", unsigned_blob}}},
                           {"web", nullptr}}),
              409);
    EXPECT_EQ(get("/v2/copperleaf/drift-lane/release/1.3.0").status, 404);

    for (const auto* version : {"1.0.0", "1.1.0", "1.2.0"}) {
        SCOPED_TRACE(version);
        policy =
            get(std::string("/v2/copperleaf/drift-lane/signing?version=") + version).document();
        // The policy carries the generation 2 delegation whichever version is asked for, even
        // 1.1.0, which was signed under generation 1. Building it again gives an equal value
        // because these signatures are deterministic.
        EXPECT_EQ(policy["delegation"], signer.delegation("copperleaf/drift-lane", 2));
        // Only 1.0.0 is marked as legacy, being the one unsigned release from before the project
        // began to sign.
        EXPECT_EQ(policy["legacy"], std::string(version) == "1.0.0");
    }
    EXPECT_EQ(get("/v2/copperleaf/drift-lane/signing?version=9.9.9").status, 404);
    EXPECT_EQ(get("/v2/copperleaf/drift-lane/signing").status, 400);
}

}  // namespace
}  // namespace kivo::test
