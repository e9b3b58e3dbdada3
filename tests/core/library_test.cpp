/*
 * Exercises the library of installed games from the outside: tests activate small archives under a
 * temporary home folder, then read the result back through lookups, the inventory and the files on
 * disk. The fixture points HOME at that folder, so Library objects opened one after another in a
 * test share their state through disk, not memory. That lets a test edit inventory.json or plant
 * folders between two opens and see what the next call makes of them. Tests close one Library
 * before they open another, by a temporary, a helper's return or an inner block.
 */
#include "../support/app_archive.hpp"
#include "../support/folders.hpp"
#include "../support/process.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/library.hpp"
#include "kivo/package.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using kivo::Release;
using kivo::library::Installed;
using kivo::library::Library;
using kivo::test::gzip;
using kivo::test::TempDir;
using namespace std::chrono_literals;

constexpr const char* base = "https://registry.kivo.example";

// A library under a home folder of its own, with archives that differ by their executable.
class LibraryTest : public testing::Test {
  protected:
    // Must stay declared before home_env: members are constructed in this order, and the
    // variable's value is this folder's path. Destruction runs in reverse, so home_env ends while
    // the folder object still exists.
    TempDir home;
    kivo::test::ScopedEnv home_env{"HOME", home.path().c_str()};

    // The flavour ends up in a shell comment inside the executable, so archive("1.0.0") and
    // archive("1.1.0") differ in content, and with it in digest, while behaving the same.
    static std::vector<std::uint8_t> archive(const std::string& flavour) {
        return gzip(kivo::test::game_package("#!/bin/sh\n# " + flavour + "\n").finish());
    }
    static Release release(const std::string& version, const std::vector<std::uint8_t>& bytes) {
        return kivo::test::release_of("fernhill/kestrel", version, bytes);
    }
    // Uses EXPECT because the ASSERT macros return without a value, which a function returning a
    // Library cannot do.
    Library open() {
        auto library = Library::open(kivo::test::home_folders(), base);
        EXPECT_TRUE(library) << library.error().display();
        return std::move(*library);
    }
    // Installs `version` (its own archive unless given) and returns the library afterwards.
    void install(const std::string& version, bool pin, const std::string& channel = "stable",
                 std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
        // This Library is destroyed when the helper returns, so a test sees the new state by
        // opening the library again.
        auto library = open();
        // Without explicit bytes the version doubles as the flavour, which gives two versions two
        // different archives. Tests about shared installs pass the same bytes for both.
        const auto data = bytes ? *bytes : archive(version);
        auto path = library.activate(release(version, data), data, channel, pin);
        // A failed ASSERT leaves this helper, not the calling test, which carries on with its next
        // statement.
        ASSERT_TRUE(path) << path.error().display();
    }
    // "active/pinned" of each installed version, in key order.
    std::string states() {
        std::string out;
        const auto library = open();
        for (const auto& [key, installed] : library.inventory())
            out += key.substr(key.find('@') + 1) + (installed.active ? " active" : "") +
                   (installed.pinned ? " pinned" : "") + ";";
        return out;
    }
};

TEST_F(LibraryTest, ANewerVersionBecomesActive) {
    install("1.0.0", false);
    install("1.1.0", false, "beta");
    EXPECT_EQ(states(), "1.0.0;1.1.0 active;");
    // A lookup without a version goes to the active entry. The channel "beta" can come from 1.1.0
    // alone, since 1.0.0 was installed as "stable".
    EXPECT_EQ(open().lookup("fernhill/kestrel")->channel, "beta");
}

TEST_F(LibraryTest, APinnedVersionStaysActiveWhenAnotherIsInstalled) {
    install("1.0.0", true);
    install("1.1.0", false);
    // Without the pin 1.1.0 would have become active, as in the test above; here it is installed
    // but left inactive.
    EXPECT_EQ(states(), "1.0.0 active pinned;1.1.0;");
    // Reinstalling the pinned version keeps its pin.
    install("1.0.0", false);
    EXPECT_EQ(states(), "1.0.0 active pinned;1.1.0;");
    // Installing with pin moves the pin.
    install("1.1.0", true);
    // Both marks leave 1.0.0 together, though it stays installed.
    EXPECT_EQ(states(), "1.0.0;1.1.0 active pinned;");
}

TEST_F(LibraryTest, ActivateRefusesBadInput) {
    auto library = open();
    const auto data = archive("x");
    // Release and data match here, so the channel is the one thing to refuse.
    EXPECT_EQ(library.activate(release("1.0.0", data), data, "nightly", false).error().display(),
              "Invalid installation channel");
    auto wrong = release("1.0.0", data);
    // Replaces the digest after the release was built from the data, so the archive no longer
    // hashes to what the release claims.
    wrong.digest = kivo::digest("other");
    EXPECT_EQ(library.activate(wrong, data, "stable", false).error().display(),
              "Archive checksum mismatch");
    // Neither refusal may leave an entry behind.
    EXPECT_TRUE(library.inventory().empty());
}

TEST_F(LibraryTest, IdenticalArchivesShareOneInstall) {
    const auto same = archive("same");
    install("1.0.0", false, "stable", same);
    install("1.1.0", false, "stable", same);
    auto library = open();
    // Copies the entry out of the library, because its path and digest are still needed after the
    // entry has been removed.
    const auto first = *library.lookup("fernhill/kestrel@1.0.0");
    EXPECT_EQ(first.path, library.lookup("fernhill/kestrel@1.1.0")->path);
    // Removing either version would free nothing while the other still uses the tree. The next
    // line asks the same without a version, which means the active 1.1.0.
    EXPECT_EQ(*library.reclaimable("fernhill/kestrel@1.0.0"), 0u);
    EXPECT_EQ(*library.reclaimable("fernhill/kestrel"), 0u);

    ASSERT_TRUE(library.remove("fernhill/kestrel@1.0.0"));
    EXPECT_TRUE(fs::exists(first.path));
    // 1.1.0 is now the last user of the tree, so the same question gives a size above zero.
    EXPECT_GT(*library.reclaimable("fernhill/kestrel@1.1.0"), 0u);
    ASSERT_TRUE(library.remove("fernhill/kestrel@1.1.0"));
    // With the last entry gone, the whole folder named by the digest must go, not just the tree
    // inside it.
    EXPECT_FALSE(fs::exists(library.directory() / "installs" / first.digest));
    EXPECT_TRUE(library.inventory().empty());
}

TEST_F(LibraryTest, RefusalsNameWhatIsMissing) {
    install("1.0.0", false);
    install("1.1.0", false);
    auto library = open();
    // Removing the active version does not hand the mark back to 1.0.0, so calls that name no
    // version have nothing to resolve to.
    ASSERT_TRUE(library.remove("fernhill/kestrel@1.1.0"));
    // 1.0.0 is installed but no longer active.
    EXPECT_EQ(library.lookup("fernhill/kestrel").error().display(),
              "Expected an installed namespace/project@version");
    EXPECT_EQ(library.lookup("fernhill/kestrel@9.9.9").error().display(),
              "Expected an installed namespace/project@version");
    // Removal insists on a version even where a lookup would fall back on the active entry.
    EXPECT_EQ(library.remove("fernhill/kestrel").error().display(),
              "Specify namespace/project@version to remove an installation");
    EXPECT_EQ(library.set_pin("fernhill/kestrel", true).error().display(),
              "No active installation");
    // The refused calls leave the remaining 1.0.0 entry in place.
    EXPECT_EQ(library.inventory().size(), 1u);
}

// What activation answers is what the inventory then holds: the front ends make their
// records from it and must not find another story when they read the library again.
TEST_F(LibraryTest, ActivationAnswersTheDecisionTheInventoryKeeps) {
    // Activates one version and compares the answer with the same library's own view before
    // closing it. The answer holds two entries: the one just installed and the one active
    // afterwards, which differ when a pin keeps another version active.
    const auto activate = [&](const std::string& version, bool pin) {
        auto library = open();
        const auto data = archive(version);
        auto made = library.activate(release(version, data), data, "stable", pin);
        EXPECT_TRUE(made) << made.error().display();
        EXPECT_EQ(made->installed, *library.lookup("fernhill/kestrel@" + version));
        EXPECT_EQ(made->active, *library.active("fernhill/kestrel"));
        return *made;
    };
    const auto pinned = activate("1.0.0", true);
    EXPECT_FALSE(pinned.beside_pinned());
    EXPECT_TRUE(pinned.installed.active && pinned.installed.pinned);
    EXPECT_EQ(pinned.installed.channel, "stable");
    EXPECT_TRUE(pinned.installed.path.starts_with(open().directory().string()));

    const auto beside = activate("1.1.0", false);
    EXPECT_TRUE(beside.beside_pinned());
    EXPECT_FALSE(beside.installed.active || beside.installed.pinned);
    // The active entry in the second answer equals the one the first call returned, so installing
    // 1.1.0 changed nothing about 1.0.0.
    EXPECT_EQ(beside.active, pinned.installed);

    // Reinstalled without pin, the pinned version keeps its pin, and says so.
    const auto again = activate("1.0.0", false);
    EXPECT_FALSE(again.beside_pinned());
    EXPECT_TRUE(again.installed.pinned);
    EXPECT_EQ(again.active, again.installed);
}

TEST_F(LibraryTest, SetPinChangesOnlyTheActiveEntry) {
    install("1.0.0", false);
    // Each step opens the library anew, so the pin has to reach the disk to be seen by states().
    ASSERT_TRUE(open().set_pin("fernhill/kestrel", true));
    EXPECT_EQ(states(), "1.0.0 active pinned;");
    ASSERT_TRUE(open().set_pin("fernhill/kestrel", false));
    EXPECT_EQ(states(), "1.0.0 active;");
}

TEST_F(LibraryTest, PlayVerifiesAndOpensOnlyInsideTheInstall) {
    install("1.0.0", false);
    std::vector<kivo::launch::Launchable> opened;
    // Records what would be started instead of starting it, so the size of `opened` tells whether
    // a play got as far as launching.
    const kivo::launch::Opener opener =
        [&](const kivo::launch::Launchable& game) -> kivo::Result<int> {
        opened.push_back(game);
        return 0;
    };
    // Declared outside the block because both are used after the library in it has been closed.
    fs::path inventory;
    kivo::library::Installed installed;
    {
        auto library = open();
        ASSERT_TRUE(library.play("fernhill/kestrel", opener));
        ASSERT_EQ(opened.size(), 1u);
        inventory = library.directory() / "inventory.json";
        installed = *library.lookup("fernhill/kestrel");
        // The entry names the package's root, and its root executable is what starts.
        EXPECT_EQ(opened[0].path, installed.path);
        EXPECT_EQ(opened[0].program, fs::path(installed.path) / "game");
    }

    // An inventory pointing outside its install directory is refused before any check.
    auto text = *kivo::sys::read_file(inventory);
    TempDir elsewhere;
    // The target really exists, so a missing folder cannot be the reason for the refusal.
    fs::create_directories(elsewhere / "app");
    // Swaps just the path in the raw JSON and leaves digest and checksum alone. The path has to
    // appear there unescaped: otherwise find returns npos and replace throws.
    text.replace(text.find(installed.path), installed.path.size(), (elsewhere / "app").string());
    // The temporary stream is flushed and closed at the end of this statement, before the library
    // is opened again.
    std::ofstream(inventory) << text;
    EXPECT_EQ(open().play("fernhill/kestrel", opener).error().display(),
              "Invalid installed release path");
    // Still the one launch from before: the refused play did not reach the opener.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(LibraryTest, TheCopyOfATreesChecksumOutlivesAGameRewritingBoth) {
    const auto data = archive("1.0.0");
    install("1.0.0", false, "stable", data);
    const kivo::launch::Opener opener = [](const kivo::launch::Launchable&) -> kivo::Result<int> {
        return 0;
    };
    // An install made before the copy was kept: its entry has none.
    fs::path inventory;
    {
        auto library = open();
        inventory = library.directory() / "inventory.json";
        auto entries = library.inventory();
        // The single entry loses its checksum, and writing the edited map back over the file makes
        // it look like an older install.
        entries.begin()->second.checksum.reset();
        std::ofstream(inventory, std::ios::trunc) << *kivo::library::encode_inventory(entries);
    }
    const Installed old = *open().lookup("fernhill/kestrel");
    ASSERT_FALSE(old.checksum);
    const fs::path app = kivo::package::root_of(old.path, kivo::package::native);
    // Read before anything is tampered with, as the reference for the inventory's copy later on.
    const auto original = *kivo::sys::read_file(app.parent_path() / "checksum");

    // It still plays, checked against the file beside the tree, and keeps a copy from then on.
    ASSERT_TRUE(open().play("fernhill/kestrel", opener));
    EXPECT_EQ(open().lookup("fernhill/kestrel")->checksum, original);

    // Changes the executable, then rewrites the checksum beside the tree to match it. A comparison
    // with that file alone would now pass; the copy in the inventory is what exposes the change.
    std::ofstream(app / "game", std::ios::app) << "# changed\n";
    std::ofstream(app.parent_path() / "checksum", std::ios::trunc)
        << *kivo::launch::app_tree_checksum(app);
    EXPECT_EQ(open().play("fernhill/kestrel", opener).error().display(),
              "Invalid or damaged installation; reinstall the game");

    // Installing the same archive again does not take the rewritten tree for an intact one.
    auto library = open();
    const auto again = library.activate(release("1.0.0", data), data, "stable", false);
    ASSERT_TRUE(again) << again.error().display();
    // The digest is the same as before, yet the game must land in a fresh tree with the original
    // checksum.
    EXPECT_NE(again->installed.path, old.path);
    EXPECT_EQ(library.lookup("fernhill/kestrel")->checksum, original);
    EXPECT_TRUE(library.play("fernhill/kestrel", opener));
}

TEST_F(LibraryTest, AnEntryNamingItsFolderInUpperCaseNeverLosesIt) {
    // Two versions sharing one folder; the inventory then spells one's digest in upper case.
    const auto same = archive("same");
    install("1.0.0", false, "stable", same);
    install("1.1.0", false, "stable", same);
    fs::path folder;
    {
        auto library = open();
        auto entries = library.inventory();
        auto& shouted = entries.at("fernhill/kestrel@1.0.0");
        // Taken before the loop changes the digest, so this is the folder's real name on disk.
        folder = library.directory() / "installs" / shouted.digest;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        for (char& c : shouted.digest)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::ofstream(library.directory() / "inventory.json", std::ios::trunc)
            << *kivo::library::encode_inventory(entries);
    }
    // Neither opening the library nor removing the other version deletes the folder.
    EXPECT_EQ(open().inventory().size(), 2u);
    EXPECT_TRUE(fs::exists(open().lookup("fernhill/kestrel@1.1.0")->path));
    // From here on the folder is named by the upper-case entry alone. A case-sensitive comparison
    // would count it as unused and delete it.
    ASSERT_TRUE(open().remove("fernhill/kestrel@1.1.0"));
    EXPECT_EQ(open().inventory().size(), 1u);
    EXPECT_TRUE(fs::exists(folder));

    // Installing the version again writes its digest as it should be and reuses the tree.
    auto library = open();
    const auto path = library.activate(release("1.0.0", same), same, "stable", false);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_TRUE(path->installed.path.starts_with(folder.string()));
    EXPECT_TRUE(library.play("fernhill/kestrel@1.0.0",
                             [](const kivo::launch::Launchable&) { return kivo::Result<int>(0); }));
}

TEST_F(LibraryTest, InventoryIsCompactOrderedAndReadsOldEntries) {
    install("1.0.0", false);
    auto library = open();
    const auto installed = *library.lookup("fernhill/kestrel@1.0.0");
    // Compares the file as exact text, which pins the order of the members and the absence of
    // spaces as well as the values.
    EXPECT_EQ(
        *kivo::sys::read_file(library.directory() / "inventory.json"),
        R"({"fernhill/kestrel@1.0.0":{"project":"fernhill/kestrel","version":"1.0.0","digest":")" +
            installed.digest + R"(","path":")" + installed.path +
            R"(","active":true,"pinned":false,"channel":"stable","checksum":")" +
            *installed.checksum + R"("}})");
    EXPECT_EQ(installed.checksum,
              kivo::sys::read_file(
                  kivo::package::root_of(installed.path, kivo::package::native).parent_path() /
                  "checksum"));

    // This entry lacks active, pinned, channel and checksum; they decode to false, false and two
    // empty optionals.
    auto old = kivo::library::decode_inventory(
        R"({"a/b@1.0.0":{"project":"a/b","version":"1.0.0","digest":"d","path":"/p"}})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->at("a/b@1.0.0"),
              (Installed{"a/b", "1.0.0", "d", "/p", false, false, std::nullopt, std::nullopt}));
    // In turn: not an object, members missing, a string for a boolean, a number for the checksum,
    // and text after a complete object. Each has to fail as a Json error.
    for (const char* bad :
         {"[]", R"({"a/b@1":{"project":"a/b"}})",
          R"({"k":{"project":"a","version":"1","digest":"d","path":"p","active":"yes"}})",
          R"({"k":{"project":"a","version":"1","digest":"d","path":"p","checksum":5}})", "{} x"}) {
        auto decoded = kivo::library::decode_inventory(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_TRUE(decoded.error().is<kivo::Error::Json>()) << bad;
    }
}

TEST_F(LibraryTest, StaleStagingIsRemovedAtTheNextActivation) {
    const auto data = archive("1.0.0");
    // Opened before the leftovers are planted, so their removal below is the work of activate and
    // not of open.
    auto library = open();
    // The folder is named by the archive's digest, which puts the leftovers where the activation
    // below installs.
    const fs::path installs = library.directory() / "installs" / kivo::digest(data);
    fs::create_directories(installs / "kivo-stage-AbC123/app");
    std::ofstream(installs / "kivo-stage-file") << "not a directory";
    ASSERT_TRUE(library.activate(release("1.0.0", data), data, "stable", false));
    EXPECT_FALSE(fs::exists(installs / "kivo-stage-AbC123"));
    // The prefix alone does not condemn an item: a plain file with such a name stays.
    EXPECT_TRUE(fs::exists(installs / "kivo-stage-file"));
}

TEST_F(LibraryTest, ASecondProcessWaitsForTheInventoryLock) {
    auto directory = kivo::library::library_directory(kivo::test::home_folders(), base);
    // No library has been opened yet, so the folder that is to hold the lock file must be made by
    // hand.
    fs::create_directories(*directory);
    kivo::test::OtherProcessLock other(*directory / "lock");
    // Asks for launch::async because a deferred task would not run before get(), and nothing would
    // be waiting for the lock.
    auto waiting = std::async(std::launch::async,
                              [] { return Library::open(kivo::test::home_folders(), base); });
    // Shows that the thread has reached the lock; without this, the zero wait below could pass
    // merely because the thread had not started.
    ASSERT_TRUE(kivo::test::comes_to_wait_for_lock(*directory / "lock"))
        << "never blocked on the other process's lock";
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    other.release();
    EXPECT_TRUE(waiting.get());
    // Trailing slashes on the registry's base do not lead to a second library.
    EXPECT_EQ(
        *kivo::library::library_directory(kivo::test::home_folders(), base + std::string("//")),
        *directory);
}

TEST_F(LibraryTest, LeftoversOfWorkCutShortAreReclaimedAtTheNextOpen) {
    install("1.0.0", false);
    const fs::path directory = open().directory();
    const fs::path named = fs::path(open().lookup("fernhill/kestrel")->path).parent_path();
    // A half-deleted install folder that no entry names, in either case of hex.
    const fs::path orphans[] = {directory / "installs" / std::string(64, 'a'),
                                directory / "installs" / std::string(64, 'B')};
    for (const auto& orphan : orphans) {
        fs::create_directories(orphan / "ready-kivo-stage-AbC123/app/data");
        std::ofstream(orphan / "ready-kivo-stage-AbC123/checksum") << "x";
    }
    std::ofstream(directory / ".tmpAbC123") << "{\"half\":";
    // Not ours to judge: other names, and a link (never followed into its target).
    fs::create_directories(directory / "installs" / "notes");
    std::ofstream(directory / ".tmp-longer-name") << "kept";
    fs::create_directories(home / "elsewhere");
    // The link's own name would pass for a digest folder too, so its target survives only if the
    // clean-up does not follow links.
    fs::create_directory_symlink(home / "elsewhere", directory / "installs" / std::string(64, 'c'));

    // This open does the cleaning; the checks below sort what had to go from what had to stay.
    auto library = open();
    EXPECT_EQ(library.inventory().size(), 1u);
    for (const auto& orphan : orphans)
        EXPECT_FALSE(fs::exists(orphan)) << orphan;
    EXPECT_FALSE(fs::exists(directory / ".tmpAbC123"));
    EXPECT_TRUE(fs::exists(named / "app/game"));
    EXPECT_TRUE(fs::exists(directory / "installs" / "notes"));
    EXPECT_TRUE(fs::exists(directory / ".tmp-longer-name"));
    EXPECT_TRUE(fs::exists(home / "elsewhere"));
    EXPECT_TRUE(library.play("fernhill/kestrel",
                             [](const kivo::launch::Launchable&) { return kivo::Result<int>(0); }));
}

}  // namespace
