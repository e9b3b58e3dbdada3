/*
 * Fills a running development registry with the sample games and checks the result as clients see
 * it: over HTTP, by unpacking the archives and through the launcher's signature check. Each test
 * has its own registry, seeded during setup, with the data and the signing keys in separate
 * folders of one temporary directory. Versions, targets and part counts are written out here, so a
 * change to the samples has to be matched in these tests.
 */
#include "../support/folders.hpp"
#include "kivo/gzip.hpp"
#include "kivo/signing.hpp"
#include "kivo/tar.hpp"
#include "kivo/unpack.hpp"
#include "kivo/version.hpp"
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
        // The base setup comes first because it opens the registry that the seeding fills. The
        // server is already running by then and serves the same registry object.
        DevRegistry::SetUp();
        std::ostringstream log;
        auto seeded = devregistry::seed(*registry, dir / "data", dir / "keys", log);
        ASSERT_TRUE(seeded) << seeded.error().display();
    }
};

TEST_F(Seeded, TheCatalogueHoldsBothSampleGamesWithAStableAndANewerBeta) {
    const auto games = get("/v2/games?limit=100&after=").document()["games"];
    // Indexing a const JSON array is unchecked, so the size has to be asserted before the two
    // elements are read.
    ASSERT_EQ(games.size(), 2u);
    // The positions matter too: the catalogue must list copperleaf before fernhill.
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
    EXPECT_EQ(get("/games/fernhill/kestrel/1.1.0/game.js").status, 200);
}

std::vector<std::uint8_t> gunzip(const std::string& bytes) {
    auto inflated = gzip::decompress(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 64u << 20);
    // A failed decompression is recorded here and gives an empty vector, so the caller carries on
    // to its own comparison. The error is only read when the expectation fails.
    EXPECT_TRUE(inflated) << inflated.error().display();
    return inflated ? inflated->bytes : std::vector<std::uint8_t>{};
}

// The native sample's packages, by target: the bundle for Arm Macs and the Linux package for
// the machine the registry was built for.
struct SamplePackage {
    // Used both as the key in native_targets and as the target parameter of the artifact request.
    std::string target;
    Result<std::string> (*archive)(std::string_view version);
    std::size_t changed_parts;  // parts of 1.1.0 that 1.0.0 does not have
    // Distinct parts with a digest in 1.1.0, shared ones included.
    std::size_t parts;
};
// With 3 parts and 2 changed, the macOS update reuses 1 part of 1.0.0; with 3 and 1, the Linux
// update reuses 2.
const std::vector<SamplePackage> sample_packages = {
    {"macos-aarch64", devregistry::drift_lane_archive, 2, 3},  // the executable and Info.plist
    {build_target_key, devregistry::drift_lane_linux_package, 1, 3},  // the race file
};

TEST_F(Seeded, TheNativeSampleIsASignedIncrementalPackageForMacosOnArmAndForThisMachine) {
    const auto release = get("/v2/copperleaf/drift-lane/release/stable").document();
    EXPECT_EQ(release["native_targets"].size(), 2u);
    const auto policy = get("/v2/copperleaf/drift-lane/signing?version=1.0.0").document();
    EXPECT_EQ(policy["legacy"], false);
    for (const auto& package : sample_packages) {
        SCOPED_TRACE(package.target);
        const auto& blob = release["native_targets"][package.target];
        ASSERT_TRUE(blob.contains("parts"));
        const auto archive =
            get("/v1/copperleaf/drift-lane/artifact/1.0.0?target=" + package.target);
        ASSERT_EQ(archive.status, 200);
        EXPECT_EQ(digest(archive.body), blob["digest"]);
        // The cut archive unpacks to the very tar of the sample, which is valid for its target.
        const auto sample = package.archive("1.0.0");
        ASSERT_TRUE(sample);
        // The tars are compared rather than the archives, since the same content can be compressed
        // to different bytes.
        EXPECT_EQ(gunzip(archive.body), gunzip(*sample));
        const auto valid = unpack::validate_archive(bytes_of(archive.body), package.target);
        EXPECT_TRUE(valid) << valid.error().display();

        // The proof verifies against the root of the published policy, for its own target.
        const auto proof = signing::decode_proof(blob["proof"]);
        ASSERT_TRUE(proof);
        // The size and digest come from the release record, and the digest was matched above with
        // the bytes actually served, so the proof is tied to the download itself.
        EXPECT_TRUE(proof->valid(
            policy["delegation"]["root"].get<std::string>(), "copperleaf/drift-lane", "1.0.0",
            package.target, blob["digest"].get<std::string>(), blob["size"].get<std::uint64_t>()));
    }
}

TEST_F(Seeded, TheLinuxSampleHoldsOneRootExecutableWithItsDataBesideIt) {
    const auto tar = gunzip(*devregistry::drift_lane_linux_package("1.1.0"));
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    tar::Reader reader({tar.data(), tar.size()});
    // A read error becomes an empty entry and ends the loop just as the end of the archive does; a
    // damaged tar then shows up as a shorter list in the comparison below.
    while (const auto entry = reader.next().value_or(std::nullopt))
        entries.emplace_back(entry->path, entry->mode & 0777);
    // Comparing vectors fixes the order of the entries as well as their names and permission bits.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::uint32_t>>{
                           {"drift-lane", 0755}, {"race.txt", 0644}, {"track.txt", 0644}}));
}

TEST_F(Seeded, AnUpdateOfTheNativeSampleSharesAllButTheChangedParts) {
    for (const auto& package : sample_packages) {
        SCOPED_TRACE(package.target);
        // Collects the part digests of one version, passing over parts that have none. The set
        // counts a repeated part once and keeps the digests sorted, which set_difference relies
        // on.
        const auto parts_of = [&](const char* version) {
            const auto release =
                get(std::string("/v2/copperleaf/drift-lane/release/") + version).document();
            std::set<std::string> digests;
            for (const auto& part : release["native_targets"][package.target]["parts"])
                if (part.contains("digest"))
                    digests.insert(part["digest"].get<std::string>());
            return digests;
        };
        const auto old_parts = parts_of("1.0.0");
        const auto new_parts = parts_of("1.1.0");
        std::vector<std::string> changed;
        std::ranges::set_difference(new_parts, old_parts, std::back_inserter(changed));
        EXPECT_EQ(changed.size(), package.changed_parts);
        EXPECT_EQ(new_parts.size(), package.parts);
    }
}

TEST_F(Seeded, SeedingAgainLeavesClaimedSamplesAloneAndKeysStayPrivate) {
    std::ostringstream log;
    // Finding the namespaces claimed is a success, not an error. The log is new, so the text
    // looked for below can only come from this second run.
    ASSERT_TRUE(devregistry::seed(*registry, dir / "data", dir / "keys", log));
    EXPECT_NE(log.str().find("claimed already"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "data" / "seed-publishers.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(dir / "data" / "seed-publishers.json");
    const auto keys = json::parse(file);
    // The keys are read after the second seeding, so a successful rotation with each one shows
    // that the run did not replace them with keys the registry does not know.
    for (const auto* name_space : {"fernhill", "copperleaf"}) {
        SCOPED_TRACE(name_space);
        const auto key = keys[name_space].get<std::string>();
        EXPECT_EQ(send(http::Method::Post, std::string("/v2/publishers/") + name_space + "/rotate",
                       "", bearer(key))
                      .status,
                  200);
    }
}

TEST_F(Seeded, TheSampleRootOutlivesTheDataDirectory) {
    auto other = devregistry::Registry::open(dir / "other-data");
    ASSERT_TRUE(other);
    std::ostringstream log;
    // Only the key folder is shared with the registry from setup. Equal roots in the two policies
    // therefore show that the root comes from that folder and not from the data directory.
    ASSERT_TRUE(devregistry::seed(**other, dir / "other-data", dir / "keys", log));
    devregistry::Request request;
    request.method = "GET";
    request.target = "/v2/copperleaf/drift-lane/signing?version=1.1.0";
    // The second registry has no server, so the request goes straight to its handler.
    const auto there = json::parse((*other)->handle(request).body);
    const auto here = get("/v2/copperleaf/drift-lane/signing?version=1.1.0").document();
    EXPECT_EQ(there["delegation"]["root"], here["delegation"]["root"]);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "keys" / "root.pk8").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Seeded, TheLaunchersTrustCheckAcceptsTheSignedSampleAndNothingElse) {
    // Set before the folders are looked up, so that those derived from HOME lie in the temporary
    // directory and not in the real home.
    const ScopedEnv home("HOME", (dir / "home").c_str());
    const auto blob = get("/v2/copperleaf/drift-lane/release/1.1.0")
                          .document()["native_targets"]["macos-aarch64"];
    const auto proof = signing::decode_proof(blob["proof"]);
    ASSERT_TRUE(proof);
    const auto digest_text = blob["digest"].get<std::string>();
    // The artifact points to the proof instead of holding it, so the proof must outlive both
    // checks.
    signing::Artifact artifact{"copperleaf/drift-lane", "1.1.0", digest_text,
                               blob["size"].get<std::uint64_t>(), &*proof};
    const auto verified =
        signing::verify(agent, kivo::test::home_folders(), base(), artifact, "macos-aarch64");
    EXPECT_TRUE(verified) << verified.error().display();

    // One byte more, with proof, digest and version unchanged, must be enough for a refusal. The
    // same folders are used again, so the acceptance just before must not carry over to the
    // altered artifact.
    artifact.size += 1;
    const auto tampered =
        signing::verify(agent, kivo::test::home_folders(), base(), artifact, "macos-aarch64");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().display(), "Native release signature verification failed");
}

}  // namespace
}  // namespace kivo::test
