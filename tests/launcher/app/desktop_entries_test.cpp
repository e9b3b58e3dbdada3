/*
 * Tests the text of a game's desktop entry and the files the launcher writes from it. Small
 * readers undo the escaping by rules of their own: keys_of splits an entry into keys, unescaped
 * resolves the string escapes, and exec_words builds on that to get the argument list back. The
 * first tests call desktop_entry_text and icon_extension directly. The MenuEntries tests run
 * actions against a seeded registry shared by the suite, then read back the files below HOME and
 * XDG_DATA_HOME.
 */
#include "../../support/hostile_text.hpp"
#include "../../support/launcher.hpp"
#include "../../support/seeded_registry.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/x_desktop.hpp"
#include "kivo/sys.hpp"
#include "kivo_app/app/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The menu entries and desktop shortcuts of installed games: what they say however hostile
// the title or odd the launcher's path, checked by the desktop's own validator, and that they
// come and go with the game.
namespace {

namespace fs = std::filesystem;
using kivo::app::desktop_entry_text;
using kivo::app::EntryContent;
using kivo::test::Launcher;
using kivo::test::SeededRegistry;
using nlohmann::json;

constexpr std::string_view drift = "copperleaf/drift-lane";

// The keys of an entry's one group, each once; a line that is neither fails the test.
std::map<std::string, std::string> keys_of(const std::string& text) {
    std::map<std::string, std::string> keys;
    const auto lines = kivo::test::lines_of(text);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Only the first "=" splits, so a value may hold more of them, as an Exec that sets a
        // variable does. A line without one fails here but the loop goes on: npos + 1 wraps to 0,
        // so the whole line stands as both key and value.
        const auto equals = lines[i].find('=');
        EXPECT_NE(equals, std::string::npos) << lines[i];
        const auto key = lines[i].substr(0, equals);
        EXPECT_FALSE(keys.contains(key)) << "twice: " << key;
        keys[key] = lines[i].substr(equals + 1);
    }
    return keys;
}

// A string value as a reader of the entry sees it.
std::string unescaped(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Moving past the escaped character here keeps it from starting another escape: two
        // backslashes and an n read as a backslash and an n, not as a line break. A character with
        // no meaning of its own, the backslash included, stands for itself.
        const char next = value[++i];
        out += next == 's'   ? ' '
               : next == 'n' ? '\n'
               : next == 't' ? '\t'
               : next == 'r' ? '\r'
                             : next;
    }
    return out;
}

// The argument list of an Exec value, as a menu splits it: the string escapes first, then
// "%%" as a percent sign, then the quoting.
std::vector<std::string> exec_words(const std::string& value) {
    std::string text;
    const std::string escaped = unescaped(value);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // One percent sign is kept for each pair, in quoted and unquoted text alike: `100%%u %%%%`
        // becomes `100%u %%`.
        text += escaped[i];
        if (escaped[i] == '%' && i + 1 < escaped.size() && escaped[i + 1] == '%')
            ++i;
    }
    std::vector<std::string> words;
    std::string word;
    // `any` remembers that a quote was opened in this word, so `a "" b` gives three words with an
    // empty one in the middle, while several spaces in a row add none.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes a space belongs to the word and a backslash takes the next character
        // literally. A closing quote does not end the word: `a"b c"d` is the single word `ab cd`.
        // Outside quotes a backslash is an ordinary character.
        if (quoted) {
            if (c == '\\' && i + 1 < text.size())
                word += text[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any || !word.empty())
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty())
        words.push_back(word);
    return words;
}

// desktop-file-validate's verdict on `text`: empty when it has nothing to say.
std::string validation(const std::string& text) {
    kivo::test::TempDir dir;
    const fs::path file = dir / "kivo.copperleaf.drift-lane.desktop";
    std::ofstream(file) << text;
    const auto [output, status] =
        kivo::test::run_shell("desktop-file-validate '" + file.string() + "'");
    // Whatever is printed with status 0 is returned as well, so a mere warning also fails the
    // callers' comparison with "". The prefix keeps a failure that prints nothing from looking
    // like a pass.
    return status == 0 ? output : "exit " + std::to_string(status) + ": " + output;
}

TEST(DesktopEntries, AHostileTitleBecomesOneNameAndInjectsNoKey) {
    // Runs of spaces, tabs and line breaks become one space and the ends are trimmed, so `\r\n`
    // leaves a single space. Each of the two bytes that are not UTF-8 becomes its own U+FFFD. A
    // backslash followed by n is two ordinary characters and must not turn into a line break. A
    // title of nothing but white space leaves no name, so the project reference takes its place.
    const struct {
        std::string title, name;
    } cases[] = {
        {"Drift Lane", "Drift Lane"},
        {"Drift\nExec=/bin/sh -c 'rm -rf ~'", "Drift Exec=/bin/sh -c 'rm -rf ~'"},
        {"Drift\r\n[Desktop Action evil]\nExec=evil", "Drift [Desktop Action evil] Exec=evil"},
        {kivo::test::hostile_text, "[2J [H Error: forged last line 31m"},
        {"back\\slash \\n", "back\\slash \\n"},
        {"  tabs\tand  spaces  ", "tabs and spaces"},
        {"bad \xff\xfe bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        {"\n\t", std::string(drift)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.title));
        const auto text = desktop_entry_text(
            {std::string(drift), c.title, "applications-games", "/usr/bin/kivo-launcher", {}});
        ASSERT_TRUE(text) << text.error().render();
        const auto keys = keys_of(*text);
        std::vector<std::string> names;
        for (const auto& [key, value] : keys)
            names.push_back(key);
        EXPECT_EQ(names, (std::vector<std::string>{"Categories", "Comment", "Exec", "Icon", "Name",
                                                   "Terminal", "TryExec", "Type", "Version",
                                                   "X-Kivo-Project"}));
        EXPECT_EQ(unescaped(keys.at("Name")), c.name);
        EXPECT_EQ(exec_words(keys.at("Exec")),
                  (std::vector<std::string>{"/usr/bin/kivo-launcher", "play", std::string(drift)}));
        EXPECT_EQ(validation(*text), "");
    }
}

TEST(DesktopEntries, TheCommandNamesTheLauncherExactlyWhateverItsPath) {
    // The paths strain different layers of the escaping. A backslash inside a quoted argument is
    // escaped once for the quoting and again for the string value, so one in the path takes four
    // in the file. A percent sign is doubled, or a menu would take `%u` as a field code.
    const std::string paths[] = {
        "/opt/Kivo Games/kivo-launcher", "/opt/it's \"quoted\"/kivo-launcher",
        "/opt/$HOME/`id`/kivo-launcher", "/opt/back\\slash\\\\/kivo-launcher",
        "/opt/100%u %%/kivo-launcher",   "/opt/ünï (cödé); & | < > ~ * ? #/kivo-launcher",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        for (const auto& registry :
             {std::optional<std::string>(), std::optional<std::string>("http://127.0.0.1:8080")}) {
            const auto text = desktop_entry_text(
                {std::string(drift), "Drift Lane", "/icons/a b.png", path, registry});
            ASSERT_TRUE(text) << text.error().render();
            const auto keys = keys_of(*text);
            // Without a registry the command is three words. With one, env comes first and sets
            // the variable, which makes five, and the launcher's path moves to third place.
            std::vector<std::string> want{path, "play", std::string(drift)};
            if (registry)
                want.insert(want.begin(),
                            {"/usr/bin/env", "KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:8080"});
            EXPECT_EQ(exec_words(keys.at("Exec")), want);
            // TryExec and Icon are plain strings, not command lines: only the string escapes are
            // undone, so added quotes or doubled percent signs would show up here as a wrong path.
            EXPECT_EQ(unescaped(keys.at("TryExec")), path);
            EXPECT_EQ(unescaped(keys.at("Icon")), "/icons/a b.png");
            EXPECT_EQ(validation(*text), "");
        }
    }
    // A path that no entry can name exactly is refused, never written approximately.
    for (const std::string path :
         {"/opt/new\nline/kivo-launcher", "/opt/\xff/kivo-launcher", "kivo-launcher"}) {
        // A line break, a byte that is not UTF-8 and a relative path are each refused. In a title
        // the first two are repaired instead: a changed name still serves, but a changed path
        // names another file.
        const auto text = desktop_entry_text({std::string(drift), "Drift Lane", "x", path, {}});
        ASSERT_FALSE(text) << path;
        EXPECT_TRUE(kivo::test::shown_safely(text.error().render()));
    }
    EXPECT_FALSE(
        desktop_entry_text({std::string(drift), "Drift", "/icons/\n.png", "/usr/bin/k", {}}));
}

TEST(DesktopEntries, OnlyPngAndJpegBytesBecomeIcons) {
    const struct {
        std::string bytes;
        std::optional<std::string_view> extension;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n....", ".png"},
        {"\xFF\xD8\xFF\xE0....", ".jpg"},
        {"<svg onload=\"x\">", std::nullopt},
        {"<html>not found</html>", std::nullopt},
        {"GIF89a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::app::icon_extension(c.bytes), c.extension) << c.bytes;
}

// Fixture of the tests that run actions. GoogleTest calls SetUpTestSuite before it constructs the
// first fixture, so `registry` is there when `home` is initialised from its address, and it is
// dropped only after the last fixture is gone. Tests share the registry, but each has its own
// Launcher.
class MenuEntries : public testing::Test {
  protected:
    static void SetUpTestSuite() { registry = std::make_unique<SeededRegistry>(KIVO_DEVREGISTRY); }
    static void TearDownTestSuite() { registry.reset(); }
    static inline std::unique_ptr<SeededRegistry> registry;

    Launcher home{registry->base()};

    [[nodiscard]] fs::path home_folder() const { return std::getenv("HOME"); }
    // The file name is the project reference with its slash turned into a dot, between `kivo.` and
    // `.desktop`; the shortcut has the same name in another folder.
    [[nodiscard]] fs::path menu_entry() const {
        return fs::path(std::getenv("XDG_DATA_HOME")) / "applications" /
               "kivo.copperleaf.drift-lane.desktop";
    }
    [[nodiscard]] fs::path shortcut(std::string_view folder = "Desktop") const {
        return home_folder() / folder / "kivo.copperleaf.drift-lane.desktop";
    }
    kivo::Outcome<json> entries(const json& changes) {
        json action = changes;
        action["op"] = "desktop_entry";
        action["project"] = drift;
        return home.run(action);
    }
    static std::map<std::string, std::string> read_keys(const fs::path& file) {
        const auto text = kivo::sys::read_file(file);
        EXPECT_TRUE(text) << file;
        return keys_of(text.value_or(""));
    }
};

TEST_F(MenuEntries, AnInstalledGameGetsEntriesThatGoWithItsLastVersion) {
    home.install(drift, "1.0.0");
    // The beta channel leads to version 1.1.0, which the uninstall below relies on, so two
    // versions are installed now.
    home.install(drift, "beta");
    const auto added = entries({{"menu", true}, {"desktop", true}});
    ASSERT_TRUE(added) << added.error().render();
    EXPECT_EQ(*added, (json{{"project", drift}, {"menu", true}, {"desktop", true}}));
    for (const fs::path& file : {menu_entry(), shortcut()}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        const auto keys = read_keys(file);
        EXPECT_EQ(keys.at("Name"), "Drift Lane");
        // The seeded game has no cover: the theme's game icon.
        EXPECT_EQ(keys.at("Icon"), "applications-games");
        const auto words = exec_words(keys.at("Exec"));
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
                  (std::vector<std::string>{"play", std::string(drift)}));
        EXPECT_EQ(validation(*kivo::sys::read_file(file)), "");
    }
    // Only the shortcut may be executed: the file manager asks for that.
    EXPECT_EQ(fs::status(shortcut()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::status(menu_entry()).permissions() & fs::perms::owner_exec, fs::perms::none);

    // Removing one version of two keeps them; the last takes them along.
    ASSERT_TRUE(home.run({{"op", "uninstall"}, {"project", drift}, {"version", "1.1.0"}}));
    EXPECT_TRUE(fs::exists(menu_entry()));
    EXPECT_TRUE(fs::exists(shortcut()));
    ASSERT_TRUE(home.run({{"op", "uninstall"}, {"project", drift}, {"version", "1.0.0"}}));
    EXPECT_FALSE(fs::exists(menu_entry()));
    EXPECT_FALSE(fs::exists(shortcut()));

    // And one removed by hand stays removed, with the answer saying so.
    home.install(drift, "1.0.0");
    ASSERT_TRUE(entries({{"menu", true}}));
    const auto removed = entries({{"menu", false}});
    ASSERT_TRUE(removed);
    // The answer gives the state of both entries though the request named only the menu. The
    // desktop one is false because the uninstall took the shortcut away and installing again did
    // not bring it back.
    EXPECT_EQ(*removed, (json{{"project", drift}, {"menu", false}, {"desktop", false}}));
    EXPECT_FALSE(fs::exists(menu_entry()));
}

TEST_F(MenuEntries, WhatIsNotAnInstalledGameGetsNoEntry) {
    const auto missing = entries({{"menu", true}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "Game is not installed");
    home.install(drift, "1.0.0");
    const auto bad = entries({{"menu", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "\"menu\" must be true or false");
    // Sent through run directly, because entries() would replace the project with the valid one.
    const auto project =
        home.run({{"op", "desktop_entry"}, {"project", "../../etc"}, {"menu", true}});
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().render(), "Expected namespace/project");
    EXPECT_FALSE(fs::exists(menu_entry().parent_path()));
}

TEST_F(MenuEntries, TheShortcutGoesWhereTheSessionKeepsItsDesktop) {
    home.install(drift, "1.0.0");
    const fs::path config = home_folder() / ".config";
    fs::create_directories(config);
    // The comment line has to be skipped and `$HOME` resolved for the shortcut to land in
    // Schreibtisch. The stream is a temporary, so the file is closed before the action reads it.
    std::ofstream(config / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    ASSERT_TRUE(entries({{"desktop", true}}));
    EXPECT_TRUE(fs::exists(shortcut("Schreibtisch")));
    EXPECT_FALSE(fs::exists(shortcut()));

    // A desktop that is the home folder means there is none: nothing is put in the home.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/\"\n";
    // Opening the file anew emptied it, so the earlier setting is gone. The trailing slash does
    // not keep the folder from being recognised as the home.
    const auto none = entries({{"desktop", true}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "This session has no desktop folder");
    EXPECT_FALSE(fs::exists(home_folder() / "kivo.copperleaf.drift-lane.desktop"));
}

TEST_F(MenuEntries, AnUpdateWritesTheEntryAgainWithItsTitle) {
    home.install(drift, "1.0.0");
    // The record gets a title that differs from the registry's, so the entry shows which of the
    // two it was written from: first the stored one, then, after the update, the registry's. No
    // desktop_entry action is run for the second.
    auto stored = *home.stored(drift);
    stored["metadata"]["title"] = "Old Name";
    home.store(drift, stored);
    ASSERT_TRUE(entries({{"menu", true}}));
    EXPECT_EQ(read_keys(menu_entry()).at("Name"), "Old Name");
    home.install(drift, "beta");
    EXPECT_EQ(read_keys(menu_entry()).at("Name"), "Drift Lane");
}

TEST_F(MenuEntries, TheCoverBecomesTheIconOnlyWhenItIsAnImage) {
    home.install(drift, "1.0.0");
    auto stored = *home.stored(drift);
    stored["metadata"]["cover"] = "https://covers.example/drift.png";
    home.store(drift, stored);
    auto places = kivo::app::entry_places(home.data(), std::nullopt);
    ASSERT_TRUE(places);
    places->launcher = "/usr/bin/kivo-launcher";
    auto store = kivo::app::RecordStore::open(home.data());
    ASSERT_TRUE(store);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
    // What the next fetch returns. The lambda below refers to this variable, so changing it
    // between the calls of add() changes the answer, and an empty string makes the fetch fail.
    std::string served = "<html>Not here</html>";
    std::vector<std::string> asked;
    const kivo::app::CoverFetch fetch = [&](const std::string& url) -> kivo::Outcome<std::string> {
        asked.push_back(url);
        if (served.empty())
            return kivo::fail("registry down");
        return served;
    };
    const auto add = [&] {
        // Held as the dispatcher holds it, for this action only.
        const auto lock = kivo::app::lock_launcher(home.data());
        // A fatal assertion returns only from this lambda, not from the test. Leaving the lambda
        // also lets go of the lock, which the uninstall at the end has to take for itself.
        ASSERT_TRUE(lock);
        const auto answer =
            kivo::app::desktop_entry(lock->held(), *places, fetch, home.folders(), registry->base(),
                                     *store, drift, {{"menu", true}});
        ASSERT_TRUE(answer) << answer.error().render();
    };
    add();
    EXPECT_EQ(read_keys(menu_entry()).at("Icon"), "applications-games");
    served = png;
    add();
    const fs::path icon = home.data() / "icons" / "kivo.copperleaf.drift-lane.png";
    EXPECT_EQ(read_keys(menu_entry()).at("Icon"), icon.string());
    EXPECT_EQ(kivo::sys::read_file(icon).value_or(""), png);
    // A cover that cannot be fetched now keeps the icon it had.
    served.clear();
    add();
    EXPECT_EQ(read_keys(menu_entry()).at("Icon"), icon.string());
    // Each of the three calls asked for the cover once, so an icon already stored does not stop a
    // new attempt.
    EXPECT_EQ(asked, std::vector<std::string>(3, "https://covers.example/drift.png"));
    // The icon goes with the game.
    ASSERT_TRUE(home.run({{"op", "uninstall"}, {"project", drift}, {"version", "1.0.0"}}));
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_FALSE(fs::exists(menu_entry()));
}

}  // namespace
