/*
 * Sends each request that the client-side path builders produce straight to the development
 * registry's handler, in process and without a socket. The registry is opened on a temporary
 * directory with nothing claimed or published, so refusals about games or keys are to be expected
 * and pass. What fails a row is an answer that comes from the routing: one of four error texts, or
 * status 405.
 */
#include "../support/temp_dir.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo_devregistry/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace registry = kivo::registry;
using kivo::Result;

// Every path the clients build, sent with the method they send it with, reaches an endpoint
// of the development registry: none is refused by the routing itself (no such path, no such
// method, a query parameter it does not take), so client and server cannot drift apart.
TEST(Routes, EveryPathTheClientsBuildReachesAnEndpoint) {
    kivo::test::TempDir dir;
    auto opened = kivo::devregistry::Registry::open(dir.path() / "data");
    ASSERT_TRUE(opened) << opened.error().display();
    auto& served = **opened;

    // A made-up digest with the length and alphabet of a real one; no blob is stored under it.
    const std::string digest(64, 'a');
    const auto project = registry::ProjectPaths::of("ns/game");
    ASSERT_TRUE(project);
    const std::pair<const char*, Result<std::string>> requests[] = {
        {"GET", project->release("stable")},
        {"GET", project->release("1.0.0")},
        {"PUT", project->manifest("1.0.0", true)},
        {"PUT", project->manifest("1.0.0", false)},
        {"GET", project->history()},
        {"GET", project->signing_policy("1.0.0")},
        {"POST", project->receipt()},
        {"GET", project->rollout("status", std::nullopt, std::nullopt)},
        {"PUT", project->rollout("start", "1.0.0", 10)},
        {"GET", project->analytics()},
        {"PUT", project->blob(digest)},
        {"GET", registry::legacy_release("ns/game", "1.0.0")},
        {"GET", registry::artifact("ns/game", "1.0.0", std::nullopt)},
        {"GET", registry::artifact("ns/game", "1.0.0", "linux-x86_64")},
        {"GET", registry::artifact_part("ns/game", "1.0.0", std::nullopt, digest)},
        {"GET", registry::artifact_part("ns/game", "1.0.0", "linux-x86_64", digest)},
        {"PUT", registry::stable_choice("ns/game", "1.0.0")},
        {"POST", registry::account("ns", "rotate")},
        {"GET", registry::catalogue_page("")},
        {"GET", registry::catalogue_page("ns/game")},
        {"GET", registry::game_page("ns/game", "1.0.0")},
    };
    for (const auto& [method, target] : requests) {
        ASSERT_TRUE(target) << target.error().display();
        // No key and no body are set, so a PUT or POST may be refused further in; that still
        // counts as reaching an endpoint.
        kivo::devregistry::Request request;
        request.method = method;
        request.target = *target;
        const auto answer = served.handle(request);
        // Parsing without exceptions turns a body that is not JSON, such as a page, into a
        // discarded value, which leaves the error text empty.
        const auto body = nlohmann::json::parse(answer.body, nullptr, false);
        const std::string error =
            body.is_object() && body.contains("error") && body["error"].is_string()
                ? body["error"].get<std::string>()
                : "";
        // These texts must stay equal to the routing's own wording, or a refusal would no longer
        // match.
        for (const char* routing : {"Not found", "Method not allowed", "Unexpected query parameter",
                                    "Percent-encoded paths are not accepted"})
            EXPECT_NE(error, routing) << method << " " << *target;
        EXPECT_NE(answer.status, 405) << method << " " << *target;
    }
}

}  // namespace
