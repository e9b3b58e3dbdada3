#include "../support/folders.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using kivo::Error;
using kivo::Folders;

TEST(CacheRoot, FollowsHomeAndNeedsIt) {
    {
        kivo::test::ScopedEnv home("HOME", "/home/player");
        EXPECT_EQ(*kivo::cache::root(kivo::test::home_folders()),
                  "/home/player/.cache/example.kivo.cli");
    }
    kivo::test::ScopedEnv home("HOME", nullptr);
    auto root = kivo::cache::root(kivo::test::home_folders());
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().is<Error::Input>());
    EXPECT_EQ(root.error().display(), "HOME is required to cache releases");
}

// The base-directory rules: an absolute XDG variable wins, a relative or empty one is
// ignored for the default under HOME, and without HOME only absolute variables give a folder.
TEST(Folders, FollowTheBaseDirectoryRules) {
    using Variables = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Variables variables;
        std::optional<std::string> data, state, cache;
    };
    const Case cases[] = {
        {"defaults under HOME", {{"HOME", "/home/p"}}, "/home/p/.local/share",
         "/home/p/.local/state", "/home/p/.cache"},
        {"absolute variables",
         {{"HOME", "/home/p"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_CACHE_HOME", "/c"}},
         "/d", "/s", "/c"},
        {"relative variables are ignored",
         {{"HOME", "/home/p"},
          {"XDG_DATA_HOME", "d"},
          {"XDG_STATE_HOME", "./s"},
          {"XDG_CACHE_HOME", "~/c"}},
         "/home/p/.local/share", "/home/p/.local/state", "/home/p/.cache"},
        {"empty variables are ignored",
         {{"HOME", "/home/p"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}},
         "/home/p/.local/share", "/home/p/.local/state", "/home/p/.cache"},
        {"one variable set", {{"HOME", "/home/p"}, {"XDG_STATE_HOME", "/s"}},
         "/home/p/.local/share", "/s", "/home/p/.cache"},
        {"no HOME, absolute variables", {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, "/d",
         std::nullopt, "/c"},
        {"no HOME at all", {}, std::nullopt, std::nullopt, std::nullopt},
        {"empty HOME", {{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folders = Folders::from([&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        });
        auto text = [](const std::optional<std::filesystem::path>& path) {
            return path ? std::optional<std::string>(path->string()) : std::nullopt;
        };
        EXPECT_EQ(text(folders.data), c.data);
        EXPECT_EQ(text(folders.state), c.state);
        EXPECT_EQ(text(folders.cache), c.cache);
    }
}

// What must not be lost stays out of the cache folder; only the archive cache lives there.
TEST(Folders, KeepTheLibraryAndPinsOutOfTheCacheFolder) {
    const auto folders = Folders::from([](const char* name) -> const char* {
        return std::string_view(name) == "HOME" ? "/home/p" : nullptr;
    });
    EXPECT_EQ(*kivo::cache::root(folders), "/home/p/.cache/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::kept_root(folders), "/home/p/.local/share/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::state_root(folders), "/home/p/.local/state/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::previous_root(folders), "/home/p/.cache/example.kivo.cli");
    for (const auto& root : {kivo::cache::kept_root(Folders{}), kivo::cache::state_root(Folders{})})
        EXPECT_EQ(root.error().display(), "HOME is required to cache releases");
}

}  // namespace
