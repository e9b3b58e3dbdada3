/*
 * Tests the two halves of kivo::rollout: the installation ID kept in a file, and the rollout
 * requests made for a publisher. The ID tests point HOME at a temporary folder and compare what
 * installation_id returns with the bytes on disk, also when processes race, when the file is
 * malformed and when a temporary name is already taken. The request tests run manage against a
 * scripted registry, whose record of requests shows what was sent and, for refused options, that
 * nothing was.
 */
#include "../support/folders.hpp"
#include "../support/scripted_registry.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/rollout.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

using kivo::test::ScopedEnv;
using kivo::test::TempDir;

class InstallationId : public ::testing::Test {
  protected:
    std::filesystem::path root() const { return home / ".local/state/example.kivo.cli"; }
    // Writes the text byte for byte with no newline added, since one extra character decides
    // whether an ID is valid. An output stream doesn't create folders, so the root is made first,
    // and opening truncates whatever an earlier case wrote.
    void write(const std::string& text) const {
        std::filesystem::create_directories(root());
        std::ofstream(root() / "installation-id", std::ios::binary) << text;
    }
    // Returns the whole file, a trailing newline included, so a comparison notices any rewrite.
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
    auto first = kivo::rollout::installation_id(kivo::test::home_folders());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
    EXPECT_EQ(read(), *first);
    // The second call has to read the stored ID; a newly drawn one would not match.
    EXPECT_EQ(kivo::rollout::installation_id(kivo::test::home_folders()), *first);
    // Only the id is left in the cache root: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(InstallationId, ProcessesRacingToMakeItAllReadTheWinner) {
    // Eight processes wait at one gate (a pipe that closes) and then all ask at once; each
    // writes the id it got to a pipe of its own.
    int gate[2];
    // The gate is made before any fork so that every child inherits it.
    ASSERT_EQ(::pipe(gate), 0);
    struct Racer {
        pid_t pid;
        int answer;
    };
    std::vector<Racer> racers;
    for (int i = 0; i < 8; ++i) {
        // The parent closes its copy of the write end before the next fork. Later children
        // therefore never hold it, and the parent sees end of file as soon as this one child is
        // done.
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // A read on the gate ends only when no process holds its write end, so each child must
        // drop its own copy or it would keep itself waiting. The child leaves through _exit, which
        // skips the fixture's destructors and the rest of the test run; those belong to the
        // parent.
        if (pid == 0) {
            ::close(gate[1]);
            ::close(answer[0]);
            char byte;
            // Nothing is ever written to the gate. The read returns 0 when it opens, and a
            // negative result is retried only if a signal interrupted it.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // "failed" can't equal a 32-digit ID, so a child's error surfaces in the parent's
            // comparison.
            const std::string id =
                kivo::rollout::installation_id(kivo::test::home_folders()).value_or("failed");
            const bool written =
                ::write(answer[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(answer[1]);
        racers.push_back({pid, answer[0]});
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all of them at once

    std::vector<std::string> ids;
    for (const auto& racer : racers) {
        std::string id;
        char buffer[64];
        // Reads to end of file, because a pipe may deliver its bytes in pieces. A result of 0 ends
        // the loop, an interrupted read is tried again and any other error gives up.
        for (ssize_t got; (got = ::read(racer.answer, buffer, sizeof buffer)) != 0;)
            if (got > 0)
                id.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        ::close(racer.answer);
        int status = 0;
        ::waitpid(racer.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ids.push_back(id);
    }
    // Read only after all children have been waited for, so the file is in its final state.
    const std::string winner = read();
    EXPECT_EQ(winner.size(), 32u);
    for (const auto& id : ids)
        EXPECT_EQ(id, winner);
    // The losers of the race must have removed their temporary files as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 1);
}

TEST_F(InstallationId, OnlyExactlyThirtyTwoHexDigitsAreAccepted) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::string digits = "0123456789abcdef0123456789abcdef";
    // The second row shows that upper case is accepted in an existing file, although new IDs are
    // made in lower case. The row with a leading space has 1 + 31 = 32 characters, and the one
    // with a "g" is 32 long too, so those two test the digits and not the length.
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
        auto id = kivo::rollout::installation_id(kivo::test::home_folders());
        if (c.valid) {
            // An accepted ID comes back exactly as stored, with its case unchanged.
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
        // The inner block ends this override, so HOME points at the temporary folder again for the
        // second half.
        ScopedEnv no_home("HOME", nullptr);
        EXPECT_EQ(kivo::rollout::installation_id(kivo::test::home_folders()).error().display(),
                  "HOME is required to cache releases");
    }
    std::filesystem::create_directories(home / ".local/state");
    // Only the parent folder was created, so this makes root() itself a regular file, and the
    // attempt to create a folder there fails with EEXIST.
    std::ofstream(root()) << "a file where the state root should be";
    auto blocked = kivo::rollout::installation_id(kivo::test::home_folders());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is<kivo::Error::Io>());
    EXPECT_EQ(blocked.error().display(), "File exists (os error 17)");
}

// Where the test below plants a link under the first temporary name drawn, and how often.
std::filesystem::path plant_in;
int planted = 0;

// Runs as the failpoint handler. When a step announces the temporary file about to be created, the
// text after the prefix is its name, and a link of that name is planted first. The link points at
// "victim", which does not exist, so opening through it would create that file. Only the first
// name is taken; the next one drawn stays free and lets the call succeed. The state is in globals
// because the handler is a plain function.
void plant_link(std::string_view step) {
    constexpr std::string_view creating = "durable.creating:";
    if (planted > 0 || !step.starts_with(creating))
        return;
    ++planted;
    std::filesystem::create_symlink(plant_in.parent_path() / "victim",
                                    plant_in / std::string(step.substr(creating.size())));
}

TEST_F(InstallationId, ATakenTemporaryNameIsPassedOverNeverFollowed) {
    // The folder must exist beforehand, or the handler would have nowhere to put its link.
    std::filesystem::create_directories(root());
    plant_in = root();
    planted = 0;
    kivo::set_failpoint_handler_for_testing(&plant_link);
    auto id = kivo::rollout::installation_id(kivo::test::home_folders());
    // Cleared before the assertions, since a failing ASSERT leaves the test at once and the
    // handler would stay set for later tests.
    kivo::set_failpoint_handler_for_testing(nullptr);
    // Without this, the test would also pass if the failpoint never fired.
    ASSERT_EQ(planted, 1);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(read(), *id);
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "victim"));
}

// The rollout endpoint of a scripted registry, asked on behalf of the publisher "KEY".
class Manage : public ::testing::Test {
  protected:
    // Reads base at each call, so a test can change that member to try another registry URL.
    kivo::Result<nlohmann::json> manage(std::string_view action,
                                        const std::optional<std::string>& version,
                                        std::optional<std::uint8_t> percent,
                                        std::string_view project = "a/b") {
        return kivo::rollout::manage(agent, base, project, action, version, percent, "KEY");
    }

    kivo::test::ScriptedRegistry registry;
    // Must follow registry, from which it is initialised.
    std::string base = registry.base();
    kivo::http::Agent agent;
};

TEST_F(Manage, RefusesOptionsThatDoNotFitTogetherBeforeAnyRequest) {
    struct Case {
        const char* action;
        std::optional<std::string> version;
        std::optional<std::uint8_t> percent;
    };
    // Together the rows fix which options go with which action: status, promote and cancel take
    // none, start needs an exact version and a percent, and set needs a percent alone. Action
    // names are case-sensitive, as "Start" shows.
    const Case cases[] = {
        {"status", std::nullopt, 0},  // a percent of 0 is a percent
        {"status", "1.0.0", std::nullopt},
        {"start", std::nullopt, 5},
        {"start", "stable", 5},
        {"start", "1.4", 5},
        {"start", "1.4.0", std::nullopt},
        {"set", std::nullopt, std::nullopt},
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
    // A share past 100 names the range, whatever else the options hold.
    for (const auto& [action, version, percent] :
         {Case{"start", "1.4.0", 101}, Case{"set", std::nullopt, 150},
          Case{"set", std::nullopt, 255}, Case{"status", std::nullopt, 101}}) {
        // The status row would be refused for having any percent at all, yet it gets the range
        // message, so the range is checked first. Values up to 255 get this far because the share
        // is an 8-bit number.
        const auto refused = manage(action, version, percent);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<kivo::Error::Input>());
        EXPECT_EQ(refused.error().display(),
                  "Invalid rollout options: the share must be from 0 to 100");
    }
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt, "Studio/game").error().display(),
              "Expected namespace/project");
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt, "a/b/c").error().display(),
              "Expected namespace/project");
    base = "not a registry";
    EXPECT_EQ(manage("status", std::nullopt, std::nullopt).error().display(),
              "Invalid registry URL");
    // Covers every call above: none of the refusals reached the registry.
    EXPECT_TRUE(registry.seen().empty());
}

TEST_F(Manage, SendsEachActionOnceWithItsQueryInOrder) {
    struct Case {
        const char* action;
        std::optional<std::string> version;
        std::optional<std::uint8_t> percent;
        std::string method, query;
    };
    // Only status is a GET. Absent options leave no parameter, while a percent of 0 is sent.
    const Case cases[] = {
        {"status", std::nullopt, std::nullopt, "GET", "action=status"},
        {"start", "1.4.0", 5, "PUT", "action=start&version=1.4.0&percent=5"},
        {"set", std::nullopt, 100, "PUT", "action=set&percent=100"},
        {"set", std::nullopt, 0, "PUT", "action=set&percent=0"},
        {"promote", std::nullopt, std::nullopt, "PUT", "action=promote"},
        {"cancel", std::nullopt, std::nullopt, "PUT", "action=cancel"},
    };
    // The additional field checks that the answer is handed back whole, not cut down to known
    // keys.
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
    // The total equals the number of cases, so no action was sent twice.
    EXPECT_EQ(registry.seen().size(), std::size(cases));
}

TEST_F(Manage, MakesOneAttemptAndReportsWhatWentWrong) {
    const std::string target = "/v2/a/b/rollout?action=promote";
    // The target is shared by all the calls below, so hits are compared with the count before the
    // call: exactly one more means no retry.
    const auto failure = [&](std::vector<kivo::test::ScriptedRegistry::Answer> answers) {
        registry.on(target, std::move(answers));
        const auto before = registry.hits(target);
        const auto result = manage("promote", std::nullopt, std::nullopt);
        EXPECT_EQ(registry.hits(target), before + 1);
        return result ? std::string("(success)") : result.error().display();
    };
    // A 200 is queued behind the 503, so a second attempt would succeed and give "(success)"
    // instead of this message.
    EXPECT_EQ(failure({{503, "{}"}, {200, "{}"}}),
              "The registry failed to answer the change to a/b: try again later (http status: "
              "503)");
    // The registry's reason says what to do better than any guess.
    EXPECT_EQ(failure({{409, "{\"error\":\"No rollout is running\"}"}}),
              "The registry refused the change to a/b (http status: 409: No rollout is running)");
    // 0xa00000 is 10 * 1024 * 1024 = 10485760 bytes, and this body is one byte over.
    EXPECT_EQ(failure({{200, std::string(0xa00000 + 1, ' ')}}),
              "the response body is larger than request limit: 10485760");
    // "parse error " is 12 characters long; the detail that follows is left out of the comparison.
    EXPECT_EQ(failure({{200, "[1,"}}).substr(0, 12), "parse error ");
    // A body of exactly the limit is let through and reaches the parser, which fails because
    // blanks alone are not a JSON document.
    EXPECT_EQ(failure({{200, std::string(0xa00000, ' ')}}).substr(0, 12), "parse error ");
}

}  // namespace
