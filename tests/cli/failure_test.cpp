// `kivo` against a registry whose answers carry text meant to drive the terminal: tables,
// notes and failures show that text escaped, and a failure is one line.
#include "../support/hostile_text.hpp"
#include "../support/process.hpp"
#include "../support/scripted_registry.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo/failure_kind.hpp"

#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivo::test::hostile_text;
using nlohmann::json;

TEST(KivoOutput, ARegistrysTextIsShownEscapedAndAFailureIsOneLine) {
    kivo::test::TempDir home;
    kivo::test::ScriptedRegistry registry;
    const std::string escaped = kivo::visible_text(hostile_text);
    registry.json("/v2/fernhill/kestrel/rollout?action=status",
                  {{"rollout", {{"candidate", hostile_text}, {"baseline", "1.0.0"}}}});
    registry.on("/v2/fernhill/kestrel/releases", {{200, "{\"releases\":[\"\xff\x1b[2J\"]}"}});
    struct Case {
        std::vector<std::string> arguments;
        json analytics;  // the statistics the registry answers
        int exit;
        std::string out, err;  // what standard output (a table) and standard error hold, in part
    };
    const Case cases[] = {
        {{"analytics", "fernhill/kestrel"},
         {{"rows", {{{"day", hostile_text}, {"version", "1.0.0"}, {"target", "linux-x86_64"}}}}},
         0,
         escaped + "  1.0.0",
         ""},
        {{"analytics", "fernhill/kestrel"},
         {{"nothing", hostile_text}},
         1,
         "",
         "kivo: The registry's statistics have no rows: {\"nothing\":\"\\u001b[2J"},
        {{"rollout", "fernhill/kestrel", "status"}, {}, 0, "", escaped + " reaches "},
        {{"stable", "fernhill/kestrel", "1.0.0"}, {}, 1, "", "last read: '\"\\xff'"},
    };
    int runs = 0;
    for (const auto& c : cases) {
        registry.json("/v2/fernhill/kestrel/analytics", c.analytics);
        std::vector<std::string> argv = {KIVO_CLI};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.insert(argv.end(), {"--registry", registry.base()});
        kivo::test::Child kivo(argv,
                               {"HOME=" + home.path().string(), "KIVO_PUBLISHER_KEY=kpk_test"},
                               home / ("run-" + std::to_string(++runs)));
        const int status = kivo.wait();
        const std::string what = c.arguments.front();
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exit) << what;
        // A table is text; a document on standard output is JSON, with JSON's escapes.
        if (!c.out.empty()) {
            EXPECT_TRUE(kivo::test::shown_safely(kivo.output())) << what;
        } else if (c.exit == 0) {
            EXPECT_FALSE(json::parse(kivo.output(), nullptr, false).is_discarded()) << what;
        }
        EXPECT_TRUE(kivo::test::shown_safely(kivo.errors())) << what;
        EXPECT_NE(kivo.output().find(c.out), std::string::npos) << what << ": " << kivo.output();
        EXPECT_NE(kivo.errors().find(c.err), std::string::npos) << what << ": " << kivo.errors();
        if (c.exit != 0) {
            EXPECT_EQ(kivo::test::lines_of(kivo.errors()).size(), 1u) << kivo.errors();
        }
    }
}

std::string read_text(const char* path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// kivo(1) lists every kind with its exit status and kivo-launcher(1) every kind's name, both
// in the order of the list they are made from, and no kind the list lacks.
TEST(KivoExitStatus, TheManualsListEveryKindWithItsStatus) {
    std::vector<std::pair<std::string, int>> kinds;
#define KIVO_FAILURE_KIND_ROW(name, status) kinds.emplace_back(#name, status);
    KIVO_FAILURE_KINDS(KIVO_FAILURE_KIND_ROW)
#undef KIVO_FAILURE_KIND_ROW
    ASSERT_EQ(kinds.size(), std::size(kivo::failure_kinds));

    const std::string page = read_text(KIVO_MAN_PAGE);
    const std::regex row(R"re(\.BR (\d+) " \((\w+)\)")re");
    std::vector<std::pair<std::string, int>> listed;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
         it != std::sregex_iterator(); ++it)
        listed.emplace_back((*it)[2].str(), std::stoi((*it)[1].str()));
    EXPECT_EQ(listed, kinds);

    const std::string launcher = read_text(KIVO_LAUNCHER_MAN_PAGE);
    const auto from = launcher.find("The kinds are");
    const auto to = launcher.find("describes each", from);
    ASSERT_NE(to, std::string::npos);
    const std::string sentence = launcher.substr(from, to - from);
    const std::regex name(R"re(\n\.BR? (\w+))re");
    std::vector<std::string> named;
    for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), name);
         it != std::sregex_iterator(); ++it)
        if ((*it)[1].str() != "kivo")
            named.push_back((*it)[1].str());
    std::vector<std::string> names;
    for (const auto kind : kivo::failure_kinds)
        names.emplace_back(kivo::failure_kind_name(kind));
    EXPECT_EQ(named, names);
}

}  // namespace
