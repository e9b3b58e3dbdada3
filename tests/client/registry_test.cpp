/*
 * Checks how a registry client turns HTTP answers into results, failures and further requests,
 * with no server but those on loopback. Tests script the answer for each request target, call the
 * client, compare the document or the rendered failure, and then use the recorded requests to show
 * what was sent, retried or held back. The catalogue's size limits are tested against a server
 * that generates pages as they are asked for. Tests of environment variables set one value per
 * case and compare the base URL or link that results. The last test sends decoded actions through
 * the launcher's dispatcher to the same client.
 */
#include "../support/folders.hpp"
#include "../support/http_server.hpp"
#include "../support/scripted_registry.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/cancel.hpp"
#include "kivo/checks.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_client/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace kivo::app;
using namespace kivo::client;
using kivo::test::ScopedEnv;
using kivo::test::ScriptedRegistry;
using kivo::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
using Answer = ScriptedRegistry::Answer;

// A registry on loopback, a client of it and a home folder of the test's own (where the
// installation id lives).
class Registry : public ::testing::Test {
  protected:
    // Retries of tests that do not measure the waits need not wait long.
    RegistryClient client_with(RegistryTiming timing) const {
        // This reads registry.base(), and the initialiser of `quick` calls it while the fixture is
        // still being built. That works only because `registry` is declared above `quick`.
        return RegistryClient(registry.base(), timing).with_folders(kivo::test::home_folders());
    }
    // A success renders as fixed text, so a test that expects a failure reports a readable
    // mismatch and does not ask a successful outcome for its error.
    std::string failure(const auto& outcome) const {
        return outcome ? std::string("(succeeded)") : outcome.error().render();
    }
    // One test reads the id the client left here; another plants ids of its own here before the
    // client looks.
    std::filesystem::path id_file() const {
        return home / ".local/state/example.kivo.cli/installation-id";
    }

    // The order of these members matters, as they are initialised from top to bottom. The folder
    // must exist before HOME names it, HOME must be set before home_folders() is called for the
    // clients, and the registry must have its address before a client is given it. Destruction
    // runs the other way, so the folder goes last.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScriptedRegistry registry;
    // This client keeps the default timing, so a test that makes it retry waits for real. Tests
    // that provoke server errors without measuring the waits use `quick`.
    RegistryClient client =
        RegistryClient(registry.base()).with_folders(kivo::test::home_folders());
    RegistryClient quick = client_with({.first_wait = 1ms});
};

// The member "web" is one the release checks do not look at. Comparing a whole answer with this
// document therefore also shows that extra members are passed on.
const json release_doc = {{"project", "fernhill/kestrel"}, {"version", "1.2.3"}, {"web", true}};

TEST_F(Registry, TwoServiceFailuresAreRetriedAfterTheTwoWaits) {
    registry.on("/v2/fernhill/kestrel/releases",
                {{503, "busy"}, {503, "busy"}, {200, R"({"releases":[]})"}});
    const auto started = std::chrono::steady_clock::now();
    auto history = client.history("fernhill/kestrel");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(history) << failure(history);
    EXPECT_EQ(*history, json({{"releases", json::array()}}));
    EXPECT_EQ(registry.hits("/v2/fernhill/kestrel/releases"), 3u);
    // Only a lower bound is checked, because a slow machine can lengthen the waits but never
    // shorten them. The time covers both pauses, the one after each 503.
    EXPECT_GE(waited, 750ms);
}

TEST_F(Registry, OnlyServerErrorsAndTimeoutsAreRetried) {
    struct Case {
        std::vector<Answer> answers;
        std::string failure;
        std::size_t attempts;
    };
    // A script that runs out repeats its last answer, so the single 500 is served on all three
    // attempts. In the third case the 503 is retried, and the 409 that follows ends the read at
    // two attempts with its own status. A body that is not JSON is not retried either, since the
    // server did answer.
    const Case cases[] = {
        {{{404, "{}"}}, "No game named fernhill/case0 on this registry", 1},
        {{{500, "{}"}}, "http status: 500", 3},
        {{{503, "{}"}, {409, "{}"}}, "http status: 409", 2},
        {{{200, "not json"}}, "", 1},
    };
    // Each case gets a project of its own, case0 to case3, so that its hits are counted apart from
    // the others. The first expected message contains the name case0, so that case has to stay
    // first.
    int n = 0;
    for (const auto& c : cases) {
        const std::string project = "fernhill/case" + std::to_string(n++);
        const std::string target = "/v2/" + project + "/releases";
        registry.on(target, c.answers);
        auto history = quick.history(project);
        ASSERT_FALSE(history) << target;
        // An empty expectation stands for a parse error, of which only the beginning is compared;
        // the rest is the parser's own wording.
        if (!c.failure.empty())
            EXPECT_EQ(history.error().render(), c.failure);
        else
            EXPECT_TRUE(history.error().render().starts_with("parse error")) << failure(history);
        EXPECT_EQ(registry.hits(target), c.attempts) << target;
    }
}

// A 404 for a release does not say what is missing, so the client reads the game's history as
// well. A 404 there means the game is unknown, and a history that can be read means only the
// release is missing. If the history fails in some other way, the first 404 is reported as it was.
TEST_F(Registry, AReleaseTheRegistryDoesNotHaveSaysWhetherTheGameIsUnknown) {
    struct Case {
        std::string project, selector;
        std::vector<Answer> history;
        std::string failure;
    };
    const std::vector<Answer> known = {{200, R"({"releases":[]})"}};
    const Case cases[] = {
        {"mystudio/nothing",
         "stable",
         {{404, "{}"}},
         "No game named mystudio/nothing on this registry"},
        {"mystudio/nothing",
         "1.0.0",
         {{404, "{}"}},
         "No game named mystudio/nothing on this registry"},
        {"fernhill/kestrel", "9.9.9", known,
         "fernhill/kestrel has no release 9.9.9 on this registry"},
        {"fernhill/kestrel", "stable", known,
         "fernhill/kestrel has no stable release on this registry"},
        {"fernhill/kestrel", "beta", known,
         "fernhill/kestrel has no beta release on this registry"},
        // A history that cannot be read leaves the release's own failure.
        {"fernhill/broken", "stable", {{500, "{}"}}, "http status: 404"},
    };
    // Both targets are scripted again for each case, because several cases share a project. The
    // broken history answers 500, which is retried, so the client with short waits is used.
    for (const auto& c : cases) {
        registry.on("/v2/" + c.project + "/release/" + c.selector, {{404, "{}"}});
        registry.on("/v2/" + c.project + "/releases", c.history);
        const auto read = quick.release(c.project, c.selector);
        ASSERT_FALSE(read) << c.project << " " << c.selector;
        EXPECT_EQ(read.error().render(), c.failure);
        // The kind stays not_found whichever message was chosen, even when the history itself
        // failed with a 500. Callers can rely on the kind without reading the text.
        EXPECT_EQ(read.error().kind(), kivo::FailureKind::not_found);
        // Installing reads the same release.
        const auto native = quick.native_release(c.project, c.selector);
        ASSERT_FALSE(native);
        EXPECT_EQ(native.error().render(), c.failure);
    }
}

// The client takes a 302 as the final answer and parses its body, so the HTML gives a parse error.
// The target it points to is scripted with a valid history: had the redirect been followed, the
// read would have succeeded and the second hit count would not be zero.
TEST_F(Registry, RedirectsAreAnswersNotDetours) {
    registry.on("/v2/fernhill/kestrel/releases",
                {{302, "<html>moved</html>", registry.base() + "/v2/fernhill/other/releases"}});
    registry.json("/v2/fernhill/other/releases", {{"releases", json::array()}});
    auto history = quick.history("fernhill/kestrel");
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().render().starts_with("parse error")) << failure(history);
    EXPECT_EQ(registry.hits("/v2/fernhill/kestrel/releases"), 1u);
    EXPECT_EQ(registry.hits("/v2/fernhill/other/releases"), 0u);

    // A redirect whose body is JSON is simply that answer.
    registry.on("/v2/fernhill/moved/releases", {{301, R"({"moved":true})", "/elsewhere"}});
    EXPECT_EQ(quick.history("fernhill/moved"), json({{"moved", true}}));
}

TEST_F(Registry, AnswersAreCappedAtEightMebibytes) {
    // A JSON string of exactly the cap passes; one byte more fails at once.
    const std::string fits = "\"" + std::string(0x800000 - 2, 'a') + "\"";
    // The cap is 0x800000, or 8388608 bytes. The two quotes take 2 of them, which leaves 8388606
    // letters. The larger body adds one trailing space, which JSON allows, so only its size can
    // make it fail.
    registry.on("/v2/fernhill/fits/releases", {{200, fits}});
    registry.on("/v2/fernhill/over/releases", {{200, fits + " "}});
    auto fit = quick.history("fernhill/fits");
    ASSERT_TRUE(fit) << failure(fit);
    EXPECT_EQ(fit->get_ref<const std::string&>().size(), 0x800000u - 2);
    auto over = quick.history("fernhill/over");
    EXPECT_EQ(failure(over), "the response body is larger than request limit: 8388608");
    // One hit shows that an oversized answer is not retried; asking again would only download it
    // again.
    EXPECT_EQ(registry.hits("/v2/fernhill/over/releases"), 1u);
}

TEST_F(Registry, AStalledServerTimesOutEveryAttempt) {
    // The last value makes the server stall. The status and body are those of a good answer, so
    // only the missing reply can cause the failure.
    registry.on("/v2/fernhill/kestrel/releases", {{200, "{}", "", true}});
    auto impatient = client_with({.timeout = 200ms, .first_wait = 1ms});
    const auto started = std::chrono::steady_clock::now();
    auto history = impatient.history("fernhill/kestrel");
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().render().ends_with(" did not answer in time")) << failure(history);
    EXPECT_EQ(registry.hits("/v2/fernhill/kestrel/releases"), 3u);
    // Three attempts of 200 ms and two very short waits come to a little over 0.6 s. The bound of
    // 5 s leaves room for a slow machine and still catches a read that ignores its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A read that waits to try again (here an hour) gives the wait up once it is cancelled.
TEST_F(Registry, ACancelledReadGivesUpItsWaitBeforeTheNextAttempt) {
    registry.on("/v2/fernhill/kestrel/release/1.2.3", {{503, "busy"}});
    auto patient = client_with({.first_wait = 1h});
    kivo::Cancellation cancellation;
    // The read runs on another thread so that this one can cancel it. The lambda refers to
    // `patient` and `cancellation`, which are declared before `read` and so destroyed after it;
    // the future from std::async waits for its task when destroyed, so both outlive the read.
    auto read = std::async(std::launch::async, [&] {
        return patient.native_release("fernhill/kestrel", "1.2.3", &cancellation);
    });
    // Cancelling before the first request arrived could end the read with no hit at all. Waiting
    // for that hit fixes the count at one, and a second hit would mean the client tried again
    // after the cancellation.
    while (registry.hits("/v2/fernhill/kestrel/release/1.2.3") == 0)
        std::this_thread::sleep_for(1ms);
    cancellation.cancel();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "the wait went on";
    EXPECT_EQ(failure(read.get()), "Install cancelled");
    EXPECT_EQ(registry.hits("/v2/fernhill/kestrel/release/1.2.3"), 1u);
}

TEST_F(Registry, OnlyStableReadsCarryTheInstallationId) {
    // One document serves all three selectors, because its version is 1.2.3: a channel accepts it
    // as its current release, and the exact version matches.
    for (const char* selector : {"stable", "beta", "1.2.3"})
        registry.json(std::string("/v2/fernhill/kestrel/release/") + selector, release_doc);
    registry.json("/v2/fernhill/kestrel/releases", json::object());
    registry.json("/v2/games?limit=100&after=", {{"games", json::array()}});

    ASSERT_TRUE(client.release("fernhill/kestrel", "stable"));
    ASSERT_TRUE(client.release("fernhill/kestrel", "beta"));
    ASSERT_TRUE(client.release("fernhill/kestrel", "1.2.3"));
    ASSERT_TRUE(client.history("fernhill/kestrel"));
    ASSERT_TRUE(client.catalog());
    ASSERT_TRUE(client.release("fernhill/kestrel", "stable"));

    // The home folder starts empty, so the client itself must have created this file. Its 32
    // characters come with no line ending, and the text is compared byte for byte with what was
    // sent.
    std::ifstream file(id_file());
    std::stringstream id;
    id << file.rdbuf();
    ASSERT_EQ(id.str().size(), 32u);
    // Requests are listed in the order they were made: stable, beta, 1.2.3, the history, the
    // catalogue and stable again. Indexes 1 to 4 must carry no id. Index 5 must carry the same id
    // as index 0, which shows that the stored id is used again and not replaced.
    const auto seen = registry.seen();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].installation, id.str());
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(seen[i].installation, std::nullopt) << seen[i].target;
    EXPECT_EQ(seen[5].installation, id.str());
}

TEST_F(Registry, AnInvalidInstallationIdStopsStableReadsOnly) {
    registry.json("/v2/fernhill/kestrel/release/stable", release_doc);
    registry.json("/v2/fernhill/kestrel/release/beta", release_doc);
    std::filesystem::create_directories(id_file().parent_path());
    // The 32 digits would be valid on their own; the line ending makes them 33 bytes, and the
    // client does not trim it. The temporary stream closes at the end of the statement, so the
    // text is in the file before the next read.
    std::ofstream(id_file()) << "0123456789abcdef0123456789abcdef\n";
    EXPECT_EQ(failure(client.release("fernhill/kestrel", "stable")), "Invalid installation ID");
    EXPECT_TRUE(client.release("fernhill/kestrel", "beta"));
    // Nothing was sent for the refused read.
    EXPECT_EQ(registry.hits("/v2/fernhill/kestrel/release/stable"), 0u);

    // Opening the file again truncates it, which removes the line ending. Upper case digits are
    // accepted and sent as they are written, not turned into lower case.
    std::ofstream(id_file()) << "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_TRUE(client.release("fernhill/kestrel", "stable"));
    EXPECT_EQ(registry.seen().back().installation, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(Registry, ReleaseAnswersMustBeTheReleaseAskedFor) {
    struct Case {
        const char* selector;
        json answer;
        const char* failure;  // empty: accepted
    };
    // A channel accepts any well-formed version, while an exact selector must get that same
    // version back: 1.2.4 answered with 1.2.3 is refused. The version is looked up before the
    // project, which is why an array, having neither, fails with "Missing version" and not with
    // "Invalid release response".
    const Case cases[] = {
        {"stable", release_doc, ""},
        {"beta", release_doc, ""},
        {"1.2.3", release_doc, ""},
        {"1.2.4", release_doc, "Invalid release response"},
        {"stable",
         {{"project", "Fernhill/kestrel"}, {"version", "1.2.3"}},
         "Invalid release response"},
        {"stable",
         {{"project", "fernhill/kestrel"}, {"version", "1.2"}},
         "Invalid release response"},
        {"stable", {{"version", "1.2.3"}}, "Invalid release response"},
        {"stable", {{"project", 7}, {"version", "1.2.3"}}, "Invalid release response"},
        {"stable", {{"project", "fernhill/kestrel"}}, "Missing version"},
        {"stable", {{"project", "fernhill/kestrel"}, {"version", 123}}, "Missing version"},
        {"stable", json::array({release_doc}), "Missing version"},
    };
    for (const auto& c : cases) {
        const std::string target = std::string("/v2/fernhill/kestrel/release/") + c.selector;
        registry.json(target, c.answer);
        auto release = quick.release("fernhill/kestrel", c.selector);
        if (*c.failure == '\0') {
            EXPECT_EQ(release, c.answer) << c.answer.dump();
        } else {
            EXPECT_EQ(failure(release), c.failure) << c.answer.dump();
        }
    }
}

TEST_F(Registry, ReferencesAreCheckedBeforeAnythingIsSent) {
    EXPECT_EQ(failure(client.release("Fernhill/kestrel", "stable")), "Expected namespace/project");
    EXPECT_EQ(failure(client.release("fernhill/kestrel", "latest")), "Expected a release version");
    // Both arguments are wrong here, and the message about the project shows that it is checked
    // before the version.
    EXPECT_EQ(failure(client.release("kestrel", "latest")), "Expected namespace/project");
    EXPECT_EQ(failure(client.history("a/b/c")), "Expected namespace/project");
    EXPECT_TRUE(registry.seen().empty());
}

TEST_F(Registry, TheCatalogueFollowsItsCursorToTheLastPage) {
    // Each page's "next" becomes the "after" of the following request, with its slash unescaped.
    // The cursors rise as text, "a/b" before "a/bc", and the null on the third page ends the read.
    registry.json("/v2/games?limit=100&after=", {{"games", {1, 2}}, {"next", "a/b"}});
    registry.json("/v2/games?limit=100&after=a/b", {{"games", {3}}, {"next", "a/bc"}});
    registry.json("/v2/games?limit=100&after=a/bc", {{"games", {4}}, {"next", nullptr}});
    const auto catalog = client.catalog();
    ASSERT_TRUE(catalog) << failure(catalog);
    EXPECT_EQ(catalog->entries.text, "[1,2,3,4]");
    EXPECT_EQ(catalog->size, 4u);
    EXPECT_EQ(registry.seen().size(), 3u);
}

TEST_F(Registry, TheCatalogueRefusesPagesAndCursorsThatCouldLoop) {
    struct Case {
        json second_page;  // served after the cursor "m/m"
        const char* outcome;
    };
    // A "next" that is absent or is not a string ends the catalogue normally. A string must be a
    // valid project reference and sort above the cursor just sent: after "m/m", both "m/m" and
    // "a/z" are refused, so no page can be visited twice. In the cases that expect "Invalid
    // catalog" for an object the cursor "z/z" is good, which leaves "games" as the only cause.
    const Case cases[] = {
        {{{"games", {2}}}, "[1,2]"},
        {{{"games", {2}}, {"next", 5}}, "[1,2]"},
        {{{"games", json::array()}, {"next", "m/m"}}, "Invalid catalog cursor"},
        {{{"games", json::array()}, {"next", "a/z"}}, "Invalid catalog cursor"},
        {{{"games", json::array()}, {"next", "m/"}}, "Expected namespace/project"},
        {{{"games", json::array()}, {"next", "M/n"}}, "Expected namespace/project"},
        {{{"games", json::array()}, {"next", "m/n/o"}}, "Expected namespace/project"},
        {{{"next", "z/z"}}, "Invalid catalog"},
        {{{"games", "none"}, {"next", "z/z"}}, "Invalid catalog"},
        {json::array(), "Invalid catalog"},
    };
    registry.json("/v2/games?limit=100&after=", {{"games", {1}}, {"next", "m/m"}});
    for (const auto& c : cases) {
        registry.json("/v2/games?limit=100&after=m/m", c.second_page);
        auto catalog = quick.catalog();
        const std::string got = catalog ? catalog->entries.text : catalog.error().render();
        EXPECT_EQ(got, c.outcome) << c.second_page.dump();
    }
    // A first page whose cursor is the empty start fails too.
    registry.json("/v2/games?limit=100&after=", {{"games", {1}}, {"next", ""}});
    // An empty string is still a string, so it does not end the catalogue as null does. It is
    // checked as a reference and fails.
    EXPECT_EQ(failure(quick.catalog()), "Expected namespace/project");
}

// What the catalogue was before entries passed through as text: the page parsed in full, its
// "games" written again (this test's pages name no further page).
std::string parsed_in_full(const std::string& page) {
    auto value = kivo::parse_json(page);
    if (!value)
        return kivo::Failure(value.error()).render();
    const auto games = value->is_object() ? value->find("games") : value->end();
    if (!value->is_object() || games == value->end() || !games->is_array())
        return "Invalid catalog";
    // The dump sets the form the catalogue's text must have: no spaces, and object keys in sorted
    // order. For example, the entry {"b" : 1, "a" : [ 1 , 2 ] } is written as {"a":[1,2],"b":1}.
    return games->dump();
}

TEST_F(Registry, EveryPageReadsAsTheParserReadsIt) {
    // Pages written as the registry writes them, pages written otherwise and broken ones: each
    // gives what parsing it in full gives, the same entries or the same message.
    const std::string deep(600, '[');
    // The elements are std::string and not plain pointers because one case ends in a NUL byte. It
    // is built with the length 14, for 13 characters of JSON and the NUL; without the length, the
    // text would stop before that byte and be a valid page.
    const std::string cases[] = {
        // Compact entries, passed through.
        R"({"games":[{"a":{"b":[true,false,null]},"c":"x\"\\\b\f\n\r\t\u0001\u001f"}],"next":null})",
        "{\"games\":[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\",-12,0,{},[]]}",
        R"( {"next":7,"other":[1,{"a":"\/"}],"games":[1]} )",
        // Written otherwise: spaced, keys out of order or repeated, numbers and escapes that
        // are written differently, repeated "games", a byte order mark.
        R"({"games":[ {"b" : 1, "a" : [ 1 , 2 ] } ]})",
        R"({"games":[{"a":1,"a":2},{"k\u0061":1,"ka":2}]})",
        R"({"games":[1.50,-0,1e2,1E-2,12345678901234567890,-9223372036854775809]})",
        R"({"games":["\/\u00e9\u00E9\ud83d\ude00\u001F\u000a\u0020"]})",
        R"({"games":[1],"games":[2]})",
        "\xef\xbb\xbf{\"games\":[1]}",
        // Broken: not JSON, not UTF-8, control characters, numbers out of range, trailing
        // text, nesting past the limit.
        "",
        "{",
        R"({"games":[1,]})",
        R"({"games":[01]})",
        R"({"games":[tru]})",
        R"({"games":[1e999]})",
        "{\"games\":[\"\x01\"]}",
        "{\"games\":[\"\xc0\xaf\"]}",
        "{\"games\":[\"\xed\xa0\x80\"]}",
        "{\"games\":[\"\xf4\x90\x80\x80\"]}",
        "{\"games\":[\"\xe2\x82\"]}",
        R"({"games":["\ud800"]})",
        R"({"games":["\x"]})",
        R"({"games":[1]} x)",
        R"({"games":[1]}{})",
        std::string("{\"games\":[1]}\0", 14),
        R"({"games":[1] /* note */})",
        "{\"games\":[" + deep + std::string(600, ']') + "]}",
        // Not a catalogue page.
        "[]",
        "{}",
        R"({"games":{}})",
        R"({"games":"none"})",
        R"({"g\u0061mes":[1]})",
    };
    // No case states its own expectation; the result comes from parsing the same page in full. A
    // new page can be added to the list alone, as long as it names no further page, since the
    // comparison reads only one.
    for (const auto& page : cases) {
        registry.on("/v2/games?limit=100&after=", {{200, page}});
        auto catalog = quick.catalog();
        const std::string got = catalog ? catalog->entries.text : catalog.error().render();
        EXPECT_EQ(got, parsed_in_full(page)) << page;
    }
    // A cursor with an escape is the cursor it stands for.
    registry.on("/v2/games?limit=100&after=", {{200, R"({"games":[1],"next":"m\/m"})"}});
    registry.json("/v2/games?limit=100&after=m/m", {{"games", {2}}});
    EXPECT_EQ(quick.catalog()->entries.text, "[1,2]");
}

// A registry whose page N (from 1) holds the entries `games(N)` gives and names a cursor
// above the last one, except on page `last` (none: every page names one).
class PagingRegistry {
  public:
    // Pages are counted from 1, so the default `last` of 0 matches none and the catalogue has no
    // end. The handler keeps a pointer to this object, which must therefore stay where it was
    // built.
    PagingRegistry(std::function<std::string(int)> games, int last = 0) : games_(std::move(games)) {
        loopback_.server.Get(
            "/v2/games", [this, last](const httplib::Request&, httplib::Response& res) {
                // The number is padded with zeros to eight digits so that cursors sort as text in
                // the order of the pages: "a/00000009" comes before "a/00000010", while "a/9"
                // would come after "a/10" and be refused. The text with its quotes takes 12
                // characters, well within the buffer.
                char cursor[32];
                std::snprintf(cursor, sizeof cursor, "\"a/%08d\"", ++served);
                res.set_content("{\"games\":" + games_(served) +
                                    ",\"next\":" + (served == last ? "null" : cursor) + "}",
                                "application/json");
            });
        // Without it, Nagle's algorithm and delayed acknowledgements add 40 ms to each page.
        loopback_.server.set_tcp_nodelay(true);
        loopback_.start();
    }
    [[nodiscard]] std::string base() const { return loopback_.base(); }
    int served = 0;

  private:
    std::function<std::string(int)> games_;
    kivo::test::LoopbackServer loopback_;
};

// An array of `count` copies of `entry`, joined by `comma`.
std::string entries(std::size_t count, std::string_view entry, std::string_view comma = ",") {
    // A count of zero gives "[]". The separator goes before every entry but the first, so no
    // trailing comma can make the page invalid.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : comma) + std::string(entry);
    return text + "]";
}

// One JSON string entry that takes exactly `bytes`, quotes included.
std::string string_entry(std::size_t bytes) {
    // `bytes` must be at least 2, for the quotes; a smaller number would wrap around in the
    // unsigned subtraction.
    return "\"" + std::string(bytes - 2, 'x') + "\"";
}

TEST(Catalogue, EveryCatalogueIsBoundedInPagesEntriesAndBytes) {
    namespace limits = kivo::limits;
    // The largest entry one page can hold besides its other members.
    const std::size_t page_entry = limits::catalogue_page_bytes - 64;
    struct Case {
        const char* what;
        std::function<std::string(int)> games;
        int pages_read;
        std::string failure;
    };
    // The cases written with " , " repeat a limit for pages that are not in compact form, so that
    // both ways of reading a page are held to it. The 24,999 zeros exceed 25000 because
    // punctuation counts too: by the count explained in the next test, that page comes to 25004.
    const Case cases[] = {
        {"endless empty pages", [](int) { return std::string("[]"); }, 1000,
         "Catalog too large: more than 1000 pages"},
        {"more entries than asked for", [](int) { return entries(101, "1"); }, 1,
         "Catalog too large: a page holds more than 100 entries"},
        {"more entries than asked for, written otherwise",
         [](int) { return entries(101, "1", " , "); }, 1,
         "Catalog too large: a page holds more than 100 entries"},
        {"more values than a page may hold", [](int) { return "[" + entries(24'999, "0") + "]"; },
         1, "Catalog too large: a page holds more than 25000 values"},
        {"more values than a page may hold, written otherwise",
         [](int) { return "[" + entries(24'999, "0", " , ") + "]"; }, 1,
         "Catalog too large: a page holds more than 25000 values"},
        {"pages as large as allowed", [&](int) { return "[" + string_entry(page_entry) + "]"; }, 25,
         "Catalog too large: more than 48 MiB"},
        {"a page over its cap",
         [&](int) { return "[" + string_entry(limits::catalogue_page_bytes) + "]"; }, 1,
         "Catalog too large: the response body is larger than request limit: 2097152"},
    };
    for (const auto& c : cases) {
        PagingRegistry endless(c.games);
        // No folders are given to this client, as reading the catalogue needs no installation id.
        auto catalog = RegistryClient(endless.base()).catalog();
        ASSERT_FALSE(catalog) << c.what;
        EXPECT_EQ(catalog.error().render(), c.failure) << c.what;
        EXPECT_EQ(catalog.error().kind(), kivo::FailureKind::too_large) << c.what;
        // The count shows that reading stops at the page that breaks a limit, and that a page
        // refused for its size is not asked for again. Each case has its own server, so the count
        // starts from zero.
        EXPECT_EQ(endless.served, c.pages_read) << c.what;
    }
}

TEST(Catalogue, APageOfAsManyValuesAsAllowedIsReadAndOneMoreIsNot) {
    // 100 entries: 99 empty arrays and one of `zeros` zeros. The values counted are the first,
    // the 101 opening brackets, the 99 commas between entries, the commas between the zeros,
    // and the page's ':' twice and ',' once ("games" and "next"): 203 + zeros.
    constexpr std::size_t zeros = kivo::limits::catalogue_page_values - 203;
    for (const std::size_t extra : {0, 1}) {
        // The 99 empty arrays come from entries() with its outer brackets cut off: 99 pairs of
        // brackets and 98 commas are 296 characters, or 99 * 3 - 1. The array of zeros follows as
        // the hundredth entry, which also puts the page exactly at its limit of 100 entries.
        const std::string games =
            "[" + entries(99, "[]").substr(1, 99 * 3 - 1) + "," + entries(zeros + extra, "0") + "]";
        PagingRegistry registry([&](int) { return games; }, 1);
        auto catalog = RegistryClient(registry.base()).catalog();
        if (extra == 0) {
            ASSERT_TRUE(catalog) << catalog.error().render();
            EXPECT_EQ(catalog->size, 100u);
        } else {
            ASSERT_FALSE(catalog);
            EXPECT_EQ(catalog.error().render(),
                      "Catalog too large: a page holds more than 25000 values");
        }
    }
}

TEST(Catalogue, ACatalogueOfTheLargestSizeIsReadWholeAndOneByteMoreIsNot) {
    // 25 pages of one 2,000,000-byte entry and a last page whose entry makes the catalogue,
    // brackets and commas included, exactly as large as allowed; then one byte more.
    constexpr std::size_t big = 2'000'000;
    // The 2 is for the outer brackets and the first 25 for the commas between 26 entries. That
    // leaves 50331648 - 27 - 50000000 = 331621 bytes for the last entry. Each big entry stays
    // below the 2097152 bytes allowed for a page, so only the total can fail.
    const std::size_t last = kivo::limits::catalogue_bytes - 2 - 25 - 25 * big;
    for (const std::size_t extra : {0, 1}) {
        PagingRegistry registry(
            [&](int page) { return "[" + string_entry(page < 26 ? big : last + extra) + "]"; }, 26);
        auto catalog = RegistryClient(registry.base()).catalog();
        if (extra == 0) {
            ASSERT_TRUE(catalog) << catalog.error().render();
            EXPECT_EQ(catalog->entries.text.size(), kivo::limits::catalogue_bytes);
            EXPECT_EQ(catalog->size, 26u);
        } else {
            ASSERT_FALSE(catalog);
            EXPECT_EQ(catalog.error().render(), "Catalog too large: more than 48 MiB");
        }
    }
}

TEST_F(Registry, HistoryIsHandedOverUnchanged) {
    const json history = {{"releases", {{{"version", "1.0.0"}}}},
                          {"channels", {{"stable", nullptr}}}};
    registry.json("/v2/fernhill/kestrel/releases", history);
    EXPECT_EQ(client.history("fernhill/kestrel"), history);
}

TEST_F(Registry, NativeReleasesComeFromTheTargetsFirst) {
    const json blob = {{"digest", "d1"}, {"size", 10}, {"proof", {{"sig", "s"}}}};
    json doc = release_doc;
    doc["native_targets"] = {{kivo::target_key, blob},
                             {"windows-x86_64", {{"digest", "d2"}, {"size", 2}}}};
    doc["native"] = true;
    registry.json("/v2/fernhill/kestrel/release/stable", doc);
    auto native = client.native_release("fernhill/kestrel", "stable");
    ASSERT_TRUE(native) << failure(native);
    EXPECT_EQ(native->document, doc);
    EXPECT_EQ(native->target, kivo::target_key);
    // The digest, size and proof come from the entry for this machine. The project and version are
    // not in that entry and are filled in from the release document, and the schema is 1 although
    // neither states it.
    EXPECT_EQ(native->release.digest, "d1");
    EXPECT_EQ(native->release.size, 10u);
    EXPECT_EQ(native->release.schema, 1u);
    EXPECT_EQ(native->release.project, "fernhill/kestrel");
    EXPECT_EQ(native->release.version, "1.2.3");
    EXPECT_EQ(native->release.proof, json({{"sig", "s"}}));
    EXPECT_EQ(native->release.parts, std::nullopt);
    // With a target to choose from, the older /v1 descriptor is not even requested.
    EXPECT_EQ(registry.hits("/v1/fernhill/kestrel/release/1.2.3"), 0u);
}

TEST_F(Registry, NativeReleaseFailuresAndTheLegacyDescriptor) {
    const json legacy = {{"schema", 1},
                         {"project", "fernhill/kestrel"},
                         {"version", "1.2.3"},
                         {"digest", "d0"},
                         {"size", 5}};
    // update() replaces whole top-level members and adds new ones, so each case lists only what
    // differs from the base document.
    auto with = [&](json changes) {
        json doc = release_doc;
        doc.update(changes);
        return doc;
    };
    auto legacy_with = [&](json changes) {
        json doc = legacy;
        doc.update(changes);
        return doc;
    };
    // The targets are listed in sorted order, although the case below names the Windows one first.
    // The cases keep a pointer into this string, so it has to be a named variable that outlives
    // them.
    const std::string missing = "No native package for " + std::string(kivo::target_key) +
                                ". Available: linux-riscv64, windows-x86_64";
    struct Case {
        json doc;
        json legacy;          // served at /v1 when not null
        const char* outcome;  // the chosen digest, or the failure
    };
    // The older descriptor is used only when "native" is exactly true and no targets are listed;
    // the text "yes" does not count. The descriptor must then have schema 1 and the same project
    // and version as the release. The last case fails on a target for another system, which shows
    // that every listed target is read before one is chosen.
    const Case cases[] = {
        {with({{"native_targets", json::object()}, {"native", true}}), legacy, "d0"},
        {with({{"native", true}}), legacy, "d0"},
        {with({{"native_targets",
                {{"windows-x86_64", {{"digest", "w"}, {"size", 1}}},
                 {"linux-riscv64", {{"digest", "l"}, {"size", 1}}}}}}),
         nullptr, missing.c_str()},
        {with({{"native", false}}), nullptr, "No native release"},
        {with({{"native", "yes"}, {"native_targets", json::array({1})}}), nullptr,
         "No native release"},
        {with({{"native", true}}), legacy_with({{"schema", 2}}), "Invalid native release"},
        {with({{"native", true}}), legacy_with({{"version", "1.2.4"}}), "Invalid native release"},
        {with({{"native", true}}), legacy_with({{"project", "fernhill/other"}}),
         "Invalid native release"},
        {with({{"native", true}}), json::object({{"schema", 1}}), "missing field \"project\""},
        {with({{"native_targets", {{"macos-x86_64", {{"digest", "d"}}}}}}), nullptr,
         "native target \"macos-x86_64\": missing field \"size\""},
    };
    for (const auto& c : cases) {
        registry.json("/v2/fernhill/kestrel/release/1.2.3", c.doc);
        registry.json("/v1/fernhill/kestrel/release/1.2.3", c.legacy);
        auto native = quick.native_release("fernhill/kestrel", "1.2.3");
        const std::string got = native ? native->release.digest : native.error().render();
        EXPECT_EQ(got, c.outcome) << c.doc.dump() << " " << c.legacy.dump();
        if (native) {
            // Every success in this table comes from the older descriptor, which names no target.
            EXPECT_EQ(native->target, std::nullopt);
        }
    }
}

// The install's choice and the check before a change of stable read the same builds: every
// listed target (this machine's or not), else the legacy descriptor, else none.
TEST_F(Registry, NativeBuildsAreEveryTargetElseTheLegacyDescriptor) {
    const json legacy = {{"schema", 1},
                         {"project", "fernhill/kestrel"},
                         {"version", "1.2.3"},
                         {"digest", "d0"},
                         {"size", 5}};
    registry.json("/v1/fernhill/kestrel/release/1.2.3", legacy);
    const json targets = {{"windows-x86_64", {{"digest", "w"}, {"size", 1}}},
                          {"linux-riscv64", {{"digest", "l"}, {"size", 2}}}};
    struct Case {
        json members;
        const char* builds;  // target keys and digests, or "legacy DIGEST", or ""
    };
    // The older descriptor is available in every case, so an empty result means the client chose
    // not to use it: "native" was false or was not a boolean.
    const Case cases[] = {
        {{{"native_targets", targets}, {"native", true}}, "linux-riscv64 l, windows-x86_64 w"},
        {{{"native_targets", json::object()}, {"native", true}}, "legacy d0"},
        {{{"native", true}}, "legacy d0"},
        {{{"native_targets", json::array({1})}, {"native", false}}, ""},
        {{{"native", "yes"}}, ""},
    };
    for (const auto& c : cases) {
        json doc = release_doc;
        doc.update(c.members);
        const auto found = quick.native_builds(doc, "fernhill/kestrel", "1.2.3");
        ASSERT_TRUE(found) << failure(found);
        std::string listed;
        // The builds come in the order of their keys, so the Linux one is listed first although it
        // was written second.
        for (const auto& [key, blob] : found->targets)
            listed += (listed.empty() ? "" : ", ") + key + " " + blob.digest;
        if (found->legacy)
            listed += (listed.empty() ? "" : ", ") + std::string("legacy ") + found->legacy->digest;
        EXPECT_EQ(listed, c.builds) << doc.dump();
    }
}

TEST(RegistryFromEnvironment, AcceptsTheDefaultAndLoopbackDevelopmentRegistriesOnly) {
    struct Case {
        const char* value;    // null: unset
        const char* outcome;  // the base URL, or the failure
    };
    // The value is compared as written, not as the origin it means. Upper case letters and a
    // spelled-out default port such as :80 are therefore refused, even though they lead to the
    // same place. A value that is not valid UTF-8 is treated as unset and gives the default, but
    // an empty one counts as set and fails.
    const Case cases[] = {
        {nullptr, "https://registry.kivo.example"},
        {"\xff\xfe", "https://registry.kivo.example"},
        {"https://registry.kivo.example", "https://registry.kivo.example"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://localhost", "http://localhost"},
        // One trailing "/" names the same origin; the base URL is written without it.
        {"http://localhost:8080/", "http://localhost:8080"},
        {"https://registry.kivo.example/", "https://registry.kivo.example"},
        {"http://localhost:8080//", "Unsupported registry"},
        {"HTTP://LOCALHOST:8080/", "Unsupported registry"},
        {"http://localhost:80/", "Unsupported registry"},
        {"https://registry.kivo.example:443", "Unsupported registry"},
        {"HTTP://LOCALHOST:8080", "Unsupported registry"},
        {"http://Localhost:8080", "Unsupported registry"},
        {"http://localhost:80", "Unsupported registry"},
        {"http://localhost:8080/v2", "Unsupported registry"},
        {"http://localhost:8080?x=1", "Unsupported registry"},
        {"http://user@localhost:8080", "Unsupported registry"},
        {"http://127.1:8080", "Unsupported registry"},
        {"https://localhost", "Unsupported registry"},
        {"http://[::1]:8080", "Unsupported registry"},
        {"https://registry.other.example", "Unsupported registry"},
        {"http://registry.kivo.example", "Unsupported registry"},
        {"ftp://localhost", "Unsupported registry"},
        {"", "Bad scheme"},
        {"localhost:8080", "Unsupported URL scheme"},
        {"http://localhost:99999", "Port number was not a decimal number between 0 and 65535"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KIVO_LAUNCHER_REGISTRY", c.value);
        auto client = RegistryClient::from_environment();
        const std::string got = client ? client->base_url() : client.error().render();
        EXPECT_EQ(got, c.outcome) << (c.value ? c.value : "(unset)");
    }
}

TEST(RegistryGameLink, UsesTheSiteOfTheRegistry) {
    struct Case {
        const char* registry;
        const char* site;  // KIVO_LAUNCHER_SITE, null: unset
        const char* project;
        const char* version;
        const char* outcome;  // the link, or the failure
    };
    // With the default registry the site is fixed and the variable is not consulted, so "not a
    // url" does no harm. With a loopback registry only the origin of the variable is kept: the
    // /play, ?x=1 and #top of the example are dropped. The last case has both a channel and no
    // site, and shows that the version is checked first. Unlike the registry's variable, one that
    // is not valid UTF-8 is a failure here.
    const Case cases[] = {
        {"https://registry.kivo.example", "not a url", "fernhill/kestrel", "1.2.3",
         "https://play.kivo.example/games/fernhill/kestrel?version=1.2.3"},
        {"https://registry.kivo.example", nullptr, "fernhill/kestrel", "stable",
         "Select an exact version"},
        {"https://registry.kivo.example", nullptr, "fernhill", "1.2.3",
         "Expected namespace/project"},
        {"https://registry.kivo.example", nullptr, "fernhill/kestrel", "latest",
         "Expected a release version"},
        {"http://localhost:8080", "http://localhost:5173/play?x=1#top", "fernhill/kestrel", "1.2.3",
         "http://localhost:5173/games/fernhill/kestrel?version=1.2.3"},
        {"http://localhost:8080", "http://127.0.0.1:5173/", "fernhill/kestrel", "1.2.3",
         "http://127.0.0.1:5173/games/fernhill/kestrel?version=1.2.3"},
        {"http://localhost:8080", nullptr, "fernhill/kestrel", "1.2.3",
         "Set the local game preview origin: environment variable not found"},
        {"http://localhost:8080", "\xff", "fernhill/kestrel", "1.2.3",
         "Set the local game preview origin: environment variable was not valid unicode"},
        {"http://localhost:8080", "https://localhost:5173", "fernhill/kestrel", "1.2.3",
         "Use a loopback preview"},
        {"http://localhost:8080", "http://games.example:5173", "fernhill/kestrel", "1.2.3",
         "Use a loopback preview"},
        {"http://localhost:8080", "localhost:5173", "fernhill/kestrel", "1.2.3",
         "Unsupported URL scheme"},
        {"http://localhost:8080", nullptr, "fernhill/kestrel", "beta", "Select an exact version"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KIVO_LAUNCHER_SITE", c.site);
        const RegistryClient client{c.registry};
        auto link = client.game_link(c.project, c.version);
        const std::string got = link ? link->href() : link.error().render();
        EXPECT_EQ(got, c.outcome) << c.registry << " " << (c.site ? c.site : "(unset)");
    }
}

}  // namespace

namespace {

TEST(RegistryActions, CatalogGameAndHistoryAskTheRegistry) {
    TempDir dir;
    // HOME has to be set before home_folders() is called for the client below, so that its folders
    // are those of this test.
    ScopedEnv home("HOME", dir.path().c_str());
    ScriptedRegistry registry;
    registry.json("/v2/games?limit=100&after=", {{"games", {{{"project", "fernhill/kestrel"}}}}});
    registry.json("/v2/fernhill/kestrel/release/1.2.3", release_doc);
    registry.json("/v2/fernhill/kestrel/releases", {{"releases", json::array()}});
    const State state{dir / "data",
                      RegistryClient(registry.base()).with_folders(kivo::test::home_folders())};
    // Each action takes the path of a real one, decoded from JSON and then run. The decoded value
    // is used without a check, so an action added here must be one that decodes. Results and
    // failures both become text, so one comparison serves for either.
    auto run = [&](const json& action) {
        auto outcome = run_action(state, *decode_action(action));
        return outcome ? outcome->dump() : outcome.error().render();
    };
    EXPECT_EQ(run({{"op", "catalog"}}), R"([{"project":"fernhill/kestrel"}])");
    EXPECT_EQ(run({{"op", "game"}, {"project", "fernhill/kestrel"}, {"version", "1.2.3"}}),
              release_doc.dump());
    EXPECT_EQ(run({{"op", "history"}, {"project", "fernhill/kestrel"}}), R"({"releases":[]})");
    // This action decodes without trouble, and the client refuses the reference when it runs. Its
    // message reaches the caller unchanged.
    EXPECT_EQ(run({{"op", "history"}, {"project", "fernhill"}}), "Expected namespace/project");
}

}  // namespace
