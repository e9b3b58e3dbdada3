/*
 * Damages an installed game in several ways and checks that a repair from the release's archive
 * rebuilds it at the same path. The fixture installs a small archive under a temporary HOME and
 * keeps the resulting bundle path and inventory. Each test then alters the tree on disk, calls the
 * repair helper, which also compares the inventory with the one kept, and uses check to see
 * whether the launcher accepts the tree.
 */
#include "../support/folders.hpp"
#include "kivo/digest.hpp"
#include "kivo/launch.hpp"
#include "kivo/library.hpp"

#include "../support/app_archive.hpp"
#include "../support/free_space.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;

constexpr std::string_view damaged = "Invalid or damaged installation; reinstall the game";
// Has to match the project and version that SetUp puts in the release, joined by "@".
constexpr std::string_view key = "copperleaf/drift-lane@1.0.0";

// The level text is the only thing that varies, so two different texts give well-formed archives
// with different digests. The package has four entries, counting the "data/" folder, and a test
// below relies on that number.
std::vector<std::uint8_t> archive_of(const std::string& level) {
    kivo::test::TarBuilder tar;
    tar.file("game", "#!/bin/sh\nexit 0\n", 0755)
        .directory("data/")
        .file("data/level1", level)
        .file("data/level2", "second level");
    return kivo::test::gzip(tar.finish());
}

// Looks only at direct children of the folder, which is where the repair's staging folders would
// be left.
std::vector<std::string> stage_leftovers(const fs::path& installs) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(installs))
        if (entry.path().filename().string().starts_with("kivo-stage-"))
            found.push_back(entry.path().filename().string());
    return found;
}

class Repair : public ::testing::Test {
  protected:
    // Digest and size are taken from the very archive that is installed, so later repairs with the
    // same bytes match the entry. The inventory is read after activation, as the state a repair
    // must leave alone.
    void SetUp() override {
        release.schema = 1;
        release.project = "copperleaf/drift-lane";
        release.version = "1.0.0";
        release.digest = kivo::digest(archive);
        release.size = archive.size();
        auto library = kivo::library::Library::open(kivo::test::home_folders(), base);
        ASSERT_TRUE(library);
        auto installed = library->activate(release, archive, "stable", true);
        ASSERT_TRUE(installed) << installed.error().display();
        bundle = installed->installed.path;
        inventory = library->inventory();
    }

    // Opens the library afresh for each repair, so nothing carries over in memory from SetUp. It
    // uses EXPECT because ASSERT macros need a function that returns void.
    kivo::Result<kivo::repair::Repaired> repair(const std::vector<std::uint8_t>& bytes,
                                                std::string_view which = key) {
        auto library = kivo::library::Library::open(kivo::test::home_folders(), base);
        EXPECT_TRUE(library);
        auto repaired = library->repair(which, bytes);
        EXPECT_EQ(library->inventory(), inventory) << "a repair records nothing new";
        return repaired;
    }
    static kivo::Result<void> check(const fs::path& path) {
        // The callback starts nothing; only whether the installation is accepted matters here.
        return kivo::launch::open_installed(path,
                                            [](const kivo::launch::Launchable&) { return 0; });
    }
    [[nodiscard]] fs::path installs() const { return bundle.parent_path().parent_path(); }

    TempDir home;
    // Declared after home because members are initialised in order and this one reads home's path.
    ScopedEnv home_env{"HOME", home.path().c_str()};
    std::string base = "https://registry.kivo.example";
    std::vector<std::uint8_t> archive = archive_of("first level");
    kivo::Release release;
    fs::path bundle;
    kivo::library::Inventory inventory;
};

TEST_F(Repair, AChangedAddedAndDeletedFileAreRebuiltInPlaceAndNamed) {
    std::ofstream(bundle / "game", std::ios::app) << "tampered";
    std::ofstream(bundle / "data/added") << "new";
    fs::remove(bundle / "data/level2");
    // The bytes of level1 stay as they were, so only its changed mode can put it in the list of
    // differences.
    fs::permissions(bundle / "data/level1", fs::perms::owner_exec, fs::perm_options::add);
    const auto refused = check(bundle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), damaged);

    const auto repaired = repair(archive);
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(repaired->bundle, bundle);
    // The expected list is in path order, not in the order the damage was done above.
    EXPECT_EQ(repaired->differed,
              (std::vector<std::string>{"data/added", "data/level1", "data/level2", "game"}));
    EXPECT_TRUE(check(bundle)) << "the same path plays again";
    EXPECT_TRUE(stage_leftovers(installs()).empty()) << "the damaged tree is gone";

    // An intact tree is rebuilt all the same, and nothing differed.
    const auto again = repair(archive);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->differed.empty());
}

TEST_F(Repair, AMissingTreeOrChecksumIsRebuiltButOnlyFromTheEntrysOwnArchive) {
    const fs::path ready = bundle.parent_path();
    fs::remove(ready / "checksum");
    fs::remove_all(ready / "app");
    ASSERT_FALSE(check(bundle));
    const auto repaired = repair(archive);
    ASSERT_TRUE(repaired) << repaired.error().display();
    // The four are "game", "data/", "data/level1" and "data/level2".
    EXPECT_EQ(repaired->differed.size(), 4u) << "every entry of the package was missing";
    EXPECT_TRUE(check(bundle));

    // This time the entry's whole folder goes, not just its contents, so the repair has to create
    // it again.
    fs::remove_all(ready);
    ASSERT_TRUE(repair(archive));
    EXPECT_TRUE(check(bundle));

    const auto foreign = repair(archive_of("another level"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().display(), "Archive checksum mismatch");
    const auto unknown = repair(archive, "copperleaf/drift-lane@9.9.9");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Expected an installed namespace/project@version");
}

TEST_F(Repair, NotEnoughRoomLeavesTheDamagedTreeAsItWasAndNoStagingBehind) {
    std::ofstream(bundle / "data/added") << "new";
    // Created after SetUp has installed the game, so only the repair meets a full disk.
    const kivo::test::FreeSpace free(0);
    const auto refused = repair(archive);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Not enough disk space: needs "))
        << refused.error().display();
    // The added file is still there, which shows that the old tree was not replaced before the
    // space check failed.
    EXPECT_TRUE(fs::exists(bundle / "data/added"));
    EXPECT_TRUE(stage_leftovers(installs()).empty());
}

}  // namespace
