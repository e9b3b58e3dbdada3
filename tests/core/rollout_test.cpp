#include "../support/temp_dir.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/rollout.hpp"

#include <gtest/gtest.h>

#include <fstream>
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

// Where the test below plants a link under the first temporary name drawn, and how often.
std::filesystem::path plant_in;
int planted = 0;

void plant_link(std::string_view step) {
    constexpr std::string_view creating = "durable.creating:";
    if (planted > 0 || !step.starts_with(creating))
        return;
    ++planted;
    std::filesystem::create_symlink(plant_in.parent_path() / "victim",
                                    plant_in / std::string(step.substr(creating.size())));
}

TEST_F(InstallationId, ATakenTemporaryNameIsPassedOverNeverFollowed) {
    std::filesystem::create_directories(root());
    plant_in = root();
    planted = 0;
    kivo::set_failpoint_handler(&plant_link);
    auto id = kivo::rollout::installation_id();
    kivo::set_failpoint_handler(nullptr);
    ASSERT_EQ(planted, 1);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(read(), *id);
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "victim"));
}

}  // namespace
