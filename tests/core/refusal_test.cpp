/*
 * Pins the sentences that kivo::refusal::explain makes from a failed request and its subject. Each
 * table row is served by a registry on loopback, so the error handed to explain has come through
 * the real HTTP agent instead of being built by hand. The text is compared whole and the status is
 * read back from the result. A timeout follows, which must come out with its text unchanged and
 * still count as retryable.
 */
#include "../support/scripted_registry.hpp"
#include "kivo/http.hpp"
#include "kivo/refusal.hpp"

#include <gtest/gtest.h>

namespace {

using kivo::Error;
using kivo::refusal::Request;
using kivo::refusal::Subject;

// A real refusal from a registry on loopback: `status` with `body`.
Error refused(int status, const std::string& body) {
    // The registry lives for this one call, so no scripted answer carries over from one table row
    // to the next.
    kivo::test::ScriptedRegistry registry;
    registry.on("/x", {{status, body}});
    auto answer = kivo::http::Agent().send({.url = registry.base() + "/x"});
    EXPECT_FALSE(answer);
    // EXPECT_FALSE records a failure but lets the function go on, so an unexpected success needs
    // an error of its own here: there would be none in `answer` to return.
    return answer ? Error::message("(answered)") : answer.error();
}

TEST(Refusal, SaysWhatToDoAndKeepsTheStatusAndOnlyAReasonFitToShow) {
    struct Case {
        Subject subject;
        int status;
        std::string body;
        std::string message;
    };
    // The subject and status choose the sentence; the brackets hold the status and, if it can be
    // shown, the body's "error" text. A body of "{}" or "not json" gives the status alone, and so
    // does a reason of 301 characters.
    const std::vector<Case> cases = {
        {{Request::signup, "studio"},
         409,
         R"({"error":"Namespace already claimed"})",
         "The namespace studio is already claimed: choose another one, or connect its key or "
         "recover it if it is yours (http status: 409: Namespace already claimed)"},
        {{Request::rotate, "studio"},
         401,
         "{}",
         "The registry asked for the publisher key of studio: connect the key and try again "
         "(http status: 401)"},
        {{Request::recover, "studio"},
         403,
         R"({"error":"Invalid recovery code for studio"})",
         "The registry refused the recovery code for studio: check the code; each code works "
         "once, and a recovery replaces it (http status: 403: Invalid recovery code for studio)"},
        {{Request::release, "studio/game", "1.2.0", 2000000},
         413,
         R"({"error":"Release manifest exceeds 1 MiB"})",
         "The registry refused the release manifest of 2000000 bytes for studio/game as too "
         "large: publish fewer web files or incremental parts in one release (http status: 413: "
         "Release manifest exceeds 1 MiB)"},
        {{Request::change, "studio/game", "9.9.9"},
         404,
         R"({"error":"Unknown release studio/game@9.9.9"})",
         "The registry has no public release 9.9.9 of studio/game: publish it first, or choose "
         "one of the project's public releases (http status: 404: Unknown release "
         "studio/game@9.9.9)"},
        {{Request::statistics, "studio/game"},
         429,
         "not json",
         "The registry is busy and refused the statistics of studio/game: wait a moment and try "
         "again (http status: 429)"},
        // A reason that could disguise itself is left out.
        {{Request::upload, "studio/game"},
         400,
         "{\"error\":\"ok\\u001b[2K\\rAll uploaded\"}",
         "The registry refused an upload for studio/game (http status: 400)"},
        {{Request::upload, "studio/game"},
         400,
         R"({"error":")" + std::string(301, 'e') + R"("})",
         "The registry refused an upload for studio/game (http status: 400)"},
    };
    for (const auto& c : cases) {
        const auto explained = kivo::refusal::explain(refused(c.status, c.body), c.subject);
        EXPECT_EQ(explained.display(), c.message);
        // The status must survive the rewording, because callers read it from the error and not
        // from the text.
        EXPECT_EQ(kivo::http::failed_status(explained), c.status);
    }
    // Anything but a refusal is left as it is.
    const auto timeout = Error::http("timeout: response", Error::Http::Kind::Timeout);
    EXPECT_EQ(kivo::refusal::explain(timeout, {Request::upload, "a/b"}).display(),
              "timeout: response");
    // Equal text would not prove that the error kept its Timeout kind; this does.
    EXPECT_TRUE(kivo::http::retryable(kivo::refusal::explain(timeout, {Request::upload, "a/b"})));
}

}  // namespace
