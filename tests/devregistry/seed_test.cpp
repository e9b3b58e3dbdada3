/*
 * Checks what devregistry::seed puts into a registry and leaves on disk. For each test, Seeded
 * opens a fresh registry and server through the fixture and then seeds that same registry object,
 * so what the tests fetch over HTTP is what the seeding stored. Two directories carry the state:
 * publisher keys land in seed-publishers.json under data, and the sample signing root in root.pk8
 * under keys. The tests that seed a second time differ in what they reuse: one repeats both
 * directories and the registry, the other keeps just the keys.
 */
#include "kivo/gzip.hpp"
#include "kivo/signing.hpp"
#include "kivo_devregistry/seed.hpp"

#include "registry_fixture.hpp"
#include <algorithm>
#include <iterator>
#include <set>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kivo::test {
namespace {

class Seeded : public DevRegistry {
  protected:
    void SetUp() override {
        // Seeding writes into the registry that the base opens, so the base has to run first.
        DevRegistry::SetUp();
        std::ostringstream log;
        auto seeded = devregistry::seed(*registry, dir / "data", dir / "keys", log);
        ASSERT_TRUE(seeded) << seeded.error().display();
    }
};

TEST_F(Seeded, TheCatalogueHoldsBothSampleGamesWithAStableAndANewerBeta) {
    const auto games = get("/v2/games?limit=100&after=").document()["games"];
    // The list is a const json, where indexing past the end is undefined, so a wrong size has to
    // stop the test before the entries are read by position.
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0]["project"], "copperleaf/drift-lane");
    EXPECT_EQ(games[1]["project"], "fernhill/kestrel");
    for (const auto* project : {"copperleaf/drift-lane", "fernhill/kestrel"}) {
        SCOPED_TRACE(project);
        const auto history = get(std::string("/v2/") + project + "/releases").document();
        EXPECT_EQ(history["channels"]["stable"], "1.0.0");
        EXPECT_EQ(history["channels"]["beta"], "1.1.0");
    }
    const auto kestrel = get("/v2/fernhill/kestrel/release/stable").document();
    EXPECT_EQ(kestrel["metadata"]["title"], "Kestrel");
    EXPECT_FALSE(kestrel["metadata"].contains("cover"));  // the page shows its built-in cover
    // The beta is not what stable points to, yet its files are served under its exact version.
    EXPECT_EQ(get("/games/fernhill/kestrel/1.1.0/game.js").status, 200);
}

// Returns a value, so it can record a failed inflation with EXPECT but not stop with ASSERT, which
// needs a void function. The caller gets an empty vector in that case.
std::vector<std::uint8_t> gunzip(const std::string& bytes) {
    auto inflated = gzip::decompress(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 64u << 20);
    EXPECT_TRUE(inflated) << inflated.error().display();
    return inflated ? inflated->bytes : std::vector<std::uint8_t>{};
}

TEST_F(Seeded, TheNativeSampleIsASignedIncrementalAppBundleArchiveForMacosOnArm) {
    const auto release = get("/v2/copperleaf/drift-lane/release/stable").document();
    const auto& blob = release["native_targets"]["macos-aarch64"];
    ASSERT_TRUE(blob.contains("parts"));
    // The release describes the archive by its parts, while this route returns one body. The
    // digest check below shows that the body is byte for byte the blob that the release names.
    const auto archive = get("/v1/copperleaf/drift-lane/artifact/1.0.0?target=macos-aarch64");
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(digest(archive.body), blob["digest"]);
    // The cut archive unpacks to the very tar of the sample.
    const auto sample = devregistry::drift_lane_archive("1.0.0");
    ASSERT_TRUE(sample);
    // Both sides are inflated first because two gzip streams can differ in their bytes and still
    // hold the same tar.
    EXPECT_EQ(gunzip(archive.body), gunzip(*sample));

    // The proof verifies against the root of the published policy.
    const auto policy = get("/v2/copperleaf/drift-lane/signing?version=1.0.0").document();
    const auto proof = signing::decode_proof(blob["proof"]);
    ASSERT_TRUE(proof);
    // The root comes from the policy document, not from the proof: a proof measured against the
    // root it carries itself would say nothing about the project.
    EXPECT_TRUE(proof->valid(policy["delegation"]["root"].get<std::string>(),
                             "copperleaf/drift-lane", "1.0.0", "macos-aarch64",
                             blob["digest"].get<std::string>(), blob["size"].get<std::uint64_t>()));
    EXPECT_EQ(policy["legacy"], false);
}

TEST_F(Seeded, AnUpdateOfTheNativeSampleSharesAllButTheChangedParts) {
    const auto parts_of = [&](const char* version) {
        const auto release =
            get(std::string("/v2/copperleaf/drift-lane/release/") + version).document();
        // A set counts a repeated digest once and keeps the digests sorted, which set_intersection
        // requires of both inputs. Parts without a digest are left out.
        std::set<std::string> digests;
        for (const auto& part : release["native_targets"]["macos-aarch64"]["parts"])
            if (part.contains("digest"))
                digests.insert(part["digest"].get<std::string>());
        return digests;
    };
    const auto old_parts = parts_of("1.0.0");
    const auto new_parts = parts_of("1.1.0");
    std::vector<std::string> shared;
    std::ranges::set_intersection(old_parts, new_parts, std::back_inserter(shared));
    // With three digests in 1.1.0 and one of them shared with 1.0.0, an update has two new parts
    // to fetch.
    EXPECT_EQ(shared.size(), 1u) << "the unchanged track data";
    EXPECT_EQ(new_parts.size(), 3u) << "the track, the executable and Info.plist";
}

TEST_F(Seeded, SeedingAgainLeavesClaimedSamplesAloneAndKeysStayPrivate) {
    std::ostringstream log;
    // The registry already holds both namespaces, so this run has to succeed and say so in the log
    // instead of failing on the claim.
    ASSERT_TRUE(devregistry::seed(*registry, dir / "data", dir / "keys", log));
    EXPECT_NE(log.str().find("claimed already"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "data" / "seed-publishers.json").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(dir / "data" / "seed-publishers.json");
    const auto keys = json::parse(file);
    for (const auto* name_space : {"fernhill", "copperleaf"}) {
        SCOPED_TRACE(name_space);
        const auto key = keys[name_space].get<std::string>();
        // Rotation needs the current publisher key. A 200 therefore shows that the second seeding
        // did not replace the stored keys with ones the registry does not know.
        EXPECT_EQ(send(http::Method::Post, std::string("/v2/publishers/") + name_space + "/rotate",
                       "", bearer(key))
                      .status,
                  200);
    }
}

TEST_F(Seeded, TheSampleRootOutlivesTheDataDirectory) {
    // This registry shares nothing with the first but the keys directory, so equal roots must come
    // from the key kept there.
    auto other = devregistry::Registry::open(dir / "other-data");
    ASSERT_TRUE(other);
    std::ostringstream log;
    ASSERT_TRUE(devregistry::seed(**other, dir / "other-data", dir / "keys", log));
    // No server runs for the second registry; the request goes straight to its handler.
    devregistry::Request request;
    request.method = "GET";
    request.target = "/v2/copperleaf/drift-lane/signing?version=1.1.0";
    const auto there = json::parse((*other)->handle(request).body);
    const auto here = get("/v2/copperleaf/drift-lane/signing?version=1.1.0").document();
    EXPECT_EQ(there["delegation"]["root"], here["delegation"]["root"]);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "keys" / "root.pk8").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Seeded, TheLaunchersTrustCheckAcceptsTheSignedSampleAndNothingElse) {
    // HOME points into the temporary directory during the test, so anything looked up or stored
    // under it stays apart from the user's own files.
    const ScopedEnv home("HOME", (dir / "home").c_str());
    const auto blob = get("/v2/copperleaf/drift-lane/release/1.1.0")
                          .document()["native_targets"]["macos-aarch64"];
    const auto proof = signing::decode_proof(blob["proof"]);
    ASSERT_TRUE(proof);
    const auto digest_text = blob["digest"].get<std::string>();
    // The artifact refers to the proof by pointer, so the proof has to outlive both checks.
    signing::Artifact artifact{"copperleaf/drift-lane", "1.1.0", digest_text,
                               blob["size"].get<std::uint64_t>(), &*proof};
    const auto verified = signing::verify(agent, base(), artifact, "macos-aarch64");
    EXPECT_TRUE(verified) << verified.error().display();

    // One byte more than the signed size is enough to break the proof, although digest, version
    // and target still match.
    artifact.size += 1;
    const auto tampered = signing::verify(agent, base(), artifact, "macos-aarch64");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().display(), "Native release signature verification failed");
}

}  // namespace
}  // namespace kivo::test
