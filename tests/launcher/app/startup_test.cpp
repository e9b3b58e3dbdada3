// The headless launcher as scripts run it, against a registry whose answers carry text meant
// to drive the terminal: its standard error shows that text escaped, and a failure is one
// line, the message of the JSON object on standard output.
#include "../../support/hostile_text.hpp"
#include "../../support/process.hpp"
#include "../../support/scripted_registry.hpp"
#include "../../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using kivo::test::hostile_text;
using nlohmann::json;

struct Ran {
    int exit = -1;
    std::string out, err;
};

class HeadlessOutput : public testing::Test {
  protected:
    Ran run(const json& action) {
        const std::vector<std::string> environment = {"HOME=" + home.path().string(),
                                                      "XDG_DATA_HOME=" + (home / "data").string(),
                                                      "KIVO_LAUNCHER_REGISTRY=" + registry.base()};
        kivo::test::Child child({KIVO_LAUNCHER, "action", action.dump()}, environment,
                                home / ("run-" + std::to_string(++runs)));
        const int status = child.wait();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.output(), child.errors()};
    }

    kivo::test::TempDir home;
    kivo::test::ScriptedRegistry registry;
    int runs = 0;
};

TEST_F(HeadlessOutput, ARegistrysTextReachesStandardErrorEscapedAndTheFailureIsOneLine) {
    // A platform key, and a title, as a release document and a catalogue page carry them; and
    // a page that is not even UTF-8, whose bytes the parser's message quotes.
    registry.json("/v2/fernhill/kestrel/release/1.0.0", {{"project", "fernhill/kestrel"},
                                                         {"version", "1.0.0"},
                                                         {"metadata", {{"title", hostile_text}}},
                                                         {"native_targets", {{hostile_text, 5}}}});
    registry.on("/v2/games?limit=100&after=", {{200, "{\"games\":[\"\xff\xfe\x1b[2J\"]}"}});
    struct Case {
        json action;
        std::string shown;  // how the hostile part of the message reads on standard error
    };
    const Case cases[] = {
        {{{"op", "install"}, {"project", "fernhill/kestrel"}, {"version", "1.0.0"}, {"pin", false}},
         R"(native target "\x1b[2J\x1b[H\rError: forged\nlast line \u202e\u009b31m": )"},
        {{{"op", "catalog"}}, R"(last read: '"\xff')"},
    };
    for (const auto& [action, shown] : cases) {
        const auto got = run(action);
        EXPECT_EQ(got.exit, 1) << action;
        EXPECT_TRUE(kivo::test::shown_safely(got.err)) << action;
        // Standard error ends with the failure on one line; standard output holds it as JSON,
        // with JSON's escapes (and U+FFFD for what is not UTF-8).
        const auto lines = kivo::test::lines_of(got.err);
        ASSERT_FALSE(lines.empty()) << action;
        EXPECT_NE(lines.back().find(shown), std::string::npos) << lines.back();
        const auto failure = json::parse(got.out, nullptr, false);
        ASSERT_TRUE(failure.is_object() && failure["message"].is_string()) << got.out;
        if (action["op"] == "install") {
            EXPECT_EQ(lines.back(), kivo::visible_text(failure["message"].get<std::string>()));
        }
    }
}

}  // namespace
