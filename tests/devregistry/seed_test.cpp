#include "kivo_devregistry/seed.hpp"
#include "registry_fixture.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kivo::test {
namespace {

class Seeded : public DevRegistry {
  protected:
    void SetUp() override {
        DevRegistry::SetUp();
        std::ostringstream log;
        auto seeded = devregistry::seed(*registry, dir / "data", log);
        ASSERT_TRUE(seeded) << seeded.error().display();
    }
};

TEST_F(Seeded, TheCatalogueHoldsBothSampleGamesWithAStableAndANewerBeta) {
    const auto games = get("/v2/games?limit=100&after=").document()["games"];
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
    EXPECT_EQ(get("/games/fernhill/kestrel/1.1.0/game.js").status, 200);
}

TEST_F(Seeded, TheNativeSampleIsAnAppBundleArchiveForMacosOnArm) {
    const auto release = get("/v2/copperleaf/drift-lane/release/stable").document();
    const auto& blob = release["native_targets"]["macos-aarch64"];
    const auto archive = get("/v1/copperleaf/drift-lane/artifact/1.0.0?target=macos-aarch64");
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(digest(archive.body), blob["digest"]);
    EXPECT_EQ(archive.body.size(), blob["size"]);
    EXPECT_TRUE(archive.body.starts_with("\x1f\x8b"));
    auto again = devregistry::drift_lane_archive("1.0.0");
    ASSERT_TRUE(again);
    EXPECT_EQ(digest(*again), blob["digest"]) << "the sample is built the same way every time";
}

TEST_F(Seeded, SeedingAgainLeavesClaimedSamplesAloneAndKeysStayPrivate) {
    std::ostringstream log;
    ASSERT_TRUE(devregistry::seed(*registry, dir / "data", log));
    EXPECT_NE(log.str().find("claimed already"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "data" / "seed-publishers.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(dir / "data" / "seed-publishers.json");
    const auto keys = json::parse(file);
    for (const auto* name_space : {"fernhill", "copperleaf"}) {
        SCOPED_TRACE(name_space);
        const auto key = keys[name_space].get<std::string>();
        EXPECT_EQ(send(http::Method::Post, std::string("/v2/publishers/") + name_space + "/rotate",
                       "", bearer(key))
                      .status,
                  200);
    }
}

}  // namespace
}  // namespace kivo::test
