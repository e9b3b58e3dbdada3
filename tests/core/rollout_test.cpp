#include "../support/scripted_registry.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/rollout.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using kivo::test::ScopedEnv;
using kivo::test::TempDir;

class InstallationId : public ::testing::Test {
  protected:
    std::filesystem::path root() const { return home / ".cache/example.kivo.cli"; }
    void write(const std::string& text) const {
        std::filesystem::create_directories(root());
        std::ofstream(root() / "installation-id", std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream file(root() / "installation-id", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
};

TEST_F(InstallationId, IsMadeOnceAsThirtyTwoLowerCaseDigits) {
    auto first = kivo::rollout::installation_id();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
    EXPECT_EQ(read(), *first);
    EXPECT_EQ(kivo::rollout::installation_id(), *first);
    // Only the id is left in the cache root: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(InstallationId, ProcessesRacingToMakeItAllReadTheWinner) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id] { id = kivo::rollout::installation_id().value_or("failed"); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& id : ids)
        EXPECT_EQ(id, read());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(InstallationId, OnlyExactlyThirtyTwoHexDigitsAreAccepted) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {digits, true},
        {"0123456789ABCDEF0123456789abcDEF", true},
        {digits + "\n", false},
        {digits.substr(1), false},
        {digits + "0", false},
        {" " + digits.substr(1), false},
        {"0123456789abcdeg0123456789abcdef", false},
        {"", false},
        {std::string(4096, 'a'), false},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto id = kivo::rollout::installation_id();
        if (c.valid) {
            EXPECT_EQ(id, c.text);
        } else {
            ASSERT_FALSE(id) << c.text;
            EXPECT_TRUE(id.error().is<kivo::Error::Invalid>());
            EXPECT_EQ(id.error().display(), "Invalid installation ID");
        }
        // A bad file is never replaced.
        EXPECT_EQ(read(), c.text);
    }
}

TEST_F(InstallationId, NeedsAHomeAndAUsableCacheRoot) {
    {
        ScopedEnv no_home("HOME", nullptr);
        EXPECT_EQ(kivo::rollout::installation_id().error().display(),
                  "HOME is required to cache releases");
    }
    std::filesystem::create_directories(home / ".cache");
    std::ofstream(root()) << "a file where the cache root should be";
    auto blocked = kivo::rollout::installation_id();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is<kivo::Error::Io>());
    EXPECT_EQ(blocked.error().display(), "File exists (os error 17)");
}

// The rollout endpoint of a scripted registry, asked on behalf of the publisher "KEY".
class Manage : public ::testing::Test {
  protected:
    kivo::Result<nlohmann::json> manage(std::string_view action,
                                        const std::optional<std::string>& version,
                                        std::optional<std::uint8_t> percent,
                                        std::string_view project = "a/b") {
        return kivo::rollout::manage(agent, base, project, action, version, percent, "KEY");
    }

    kivo::test::ScriptedRegistry registry;
    std::string base = registry.base();
    kivo::http::Agent agent;
};

TEST_F(Manage, RefusesOptionsThatDoNotFitTogetherBeforeAnyRequest) {
    struct Case {
        const char* action;
        std::optional<std::string> version;
        std::optional<std::uint8_t> percent;
    };
    const Case cases[] = {
        {"status", std::nullopt, 0},  // a percent of 0 is a percent
        {"status", "1.0.0", std::nullopt},
        {"start", std::nullopt, 5},
        {"start", "stable", 5},
        {"start", "1.4", 5},
        {"start", "1.4.0", std::nullopt},
        {"start", "1.4.0", 101},
        {"set", std::nullopt, std::nullopt},
        {"set", std::nullopt, 255},
        {"set", "1.4.0", 50},
        {"promote", "1.4.0", std::nullopt},
        {"cancel", std::nullopt, 10},
        {"Start", "1.4.0", 5},
        {"pause", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.version.value_or("-") + " " +
                     (c.percent ? std::to_string(*c.percent) : "-"));
        const auto refused = manage(c.action, c.version, c.percent);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<kivo::Error::Input>());
        EXPECT_EQ(refused.error().display(), "Invalid rollout options");
    }
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt, "Studio/game").error().display(),
              "Expected namespace/project");
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt, "a/b/c").error().display(),
              "Expected namespace/project");
    base = "not a registry";
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt).error().display(),
              "Invalid registry URL");
    EXPECT_TRUE(registry.seen().empty());
}

TEST_F(Manage, SendsEachActionOnceWithItsQueryInOrder) {
    struct Case {
        const char* action;
        std::optional<std::string> version;
        std::optional<std::uint8_t> percent;
        std::string method, query;
    };
    const Case cases[] = {
        {"status", std::nullopt, std::nullopt, "GET", "action=status"},
        {"start", "1.4.0", 5, "PUT", "action=start&version=1.4.0&percent=5"},
        {"set", std::nullopt, 100, "PUT", "action=set&percent=100"},
        {"set", std::nullopt, 0, "PUT", "action=set&percent=0"},
        {"promote", std::nullopt, std::nullopt, "PUT", "action=promote"},
        {"cancel", std::nullopt, std::nullopt, "PUT", "action=cancel"},
    };
    const nlohmann::json document = {{"rollout", {{"basis_points", 1250}}}, {"extra", 1}};
    base += "//";  // trailing "/"s are dropped: one "/" before "v2"
    for (const auto& c : cases) {
        registry.json("/v2/a/b/rollout?" + c.query, document);
        const auto answer = manage(c.action, c.version, c.percent);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, document);
        const auto seen = registry.seen().back();
        EXPECT_EQ(seen.target, "/v2/a/b/rollout?" + c.query);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.authorization, "Bearer KEY");
    }
    EXPECT_EQ(registry.seen().size(), std::size(cases));
}

TEST_F(Manage, MakesOneAttemptAndReportsWhatWentWrong) {
    const std::string target = "/v2/a/b/rollout?action=promote";
    const auto failure = [&](std::vector<kivo::test::ScriptedRegistry::Answer> answers) {
        registry.on(target, std::move(answers));
        const auto before = registry.hits(target);
        const auto result = manage("promote", std::nullopt, std::nullopt);
        EXPECT_EQ(registry.hits(target), before + 1);
        return result ? std::string("(success)") : result.error().display();
    };
    EXPECT_EQ(failure({{503, "{}"}, {200, "{}"}}), "http status: 503");
    EXPECT_EQ(failure({{409, "{\"error\":\"No rollout is running\"}"}}), "http status: 409");
    EXPECT_EQ(failure({{200, std::string(0xa00000 + 1, ' ')}}),
              "the response body is larger than request limit: 10485760");
    EXPECT_EQ(failure({{200, "[1,"}}).substr(0, 12), "parse error ");
    EXPECT_EQ(failure({{200, std::string(0xa00000, ' ')}}).substr(0, 12), "parse error ");
}

}  // namespace
