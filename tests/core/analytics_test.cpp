/*
 * Calls the publisher statistics request against a scripted registry and compares what comes back,
 * and for answered requests what the registry recorded. The answers for a path are set before the
 * call, so a test can queue a failure with a success behind it and count the requests made. A
 * refused project leaves the record empty, while a bad answer shows up as an error after the
 * request.
 */
#include "../support/scripted_registry.hpp"
#include "kivo/analytics.hpp"

#include <gtest/gtest.h>

namespace {

using kivo::test::ScriptedRegistry;
using nlohmann::json;

// Turns success and failure into one string, so an unexpected success prints its JSON in the
// failed comparison.
std::string outcome(const kivo::Result<json>& result) {
    return result ? result->dump() : result.error().display();
}

TEST(PublisherAnalytics, ReadsTheStatisticsOnceWithThePublisherKey) {
    ScriptedRegistry registry;
    const kivo::http::Agent agent;
    const json statistics = {{"rows", json::array()}, {"anything", {{"else", 1}}}};
    registry.json("/v2/a/b/analytics", statistics);
    // Trailing "/"s of the base URL are dropped, so exactly one "/" comes before "v2".
    EXPECT_EQ(kivo::publisher_analytics(agent, registry.base() + "//", "a/b", "KEY"), statistics);
    ASSERT_EQ(registry.seen().size(), 1u);
    EXPECT_EQ(registry.seen()[0].target, "/v2/a/b/analytics");
    EXPECT_EQ(registry.seen()[0].method, "GET");
    EXPECT_EQ(registry.seen()[0].authorization, "Bearer KEY");

    // The 200 waits behind the 403: a second attempt would return "{}" instead of the error.
    registry.on("/v2/a/c/analytics", {{403, "{}"}, {200, "{}"}});
    EXPECT_EQ(outcome(kivo::publisher_analytics(agent, registry.base(), "a/c", "KEY")),
              "The registry refused the publisher key for a: it was revoked or rotated, or it is "
              "another namespace's; connect the current key, or recover the namespace with its "
              "recovery code (http status: 403)");
    registry.on("/v2/a/c/analytics", {{503, "{}"}, {200, "{}"}});
    EXPECT_EQ(outcome(kivo::publisher_analytics(agent, registry.base(), "a/c", "KEY")),
              "The registry failed to answer the statistics of a/c: try again later (http "
              "status: 503)");
    // Both scripts use this path, so two hits mean one request for the 403 and one for the 503.
    EXPECT_EQ(registry.hits("/v2/a/c/analytics"), 2u) << "never tried again";
}

TEST(PublisherAnalytics, RefusesABadProjectBeforeAnyRequestAndABadAnswerAfter) {
    ScriptedRegistry registry;
    const kivo::http::Agent agent;
    // Upper case, no slash, a second slash and an empty namespace.
    for (const char* project : {"Studio/game", "studio", "a/b/c", "/b"}) {
        const auto refused = kivo::publisher_analytics(agent, registry.base(), project, "KEY");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<kivo::Error::Input>());
        EXPECT_EQ(refused.error().display(), "Expected namespace/project");
    }
    EXPECT_TRUE(registry.seen().empty());

    // 0xa00001 is 10,485,761, one byte over the limit in the message.
    registry.on("/v2/a/big/analytics", {{200, std::string(0xa00001, ' ')}});
    EXPECT_EQ(outcome(kivo::publisher_analytics(agent, registry.base(), "a/big", "KEY")),
              "the response body is larger than request limit: 10485760");
    registry.on("/v2/a/text/analytics", {{200, "rows"}});
    const auto text = kivo::publisher_analytics(agent, registry.base(), "a/text", "KEY");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is<kivo::Error::Json>());
    const auto malformed = kivo::publisher_analytics(agent, "http://exa mple", "a/b", "KEY");
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().is<kivo::Error::Http>()) << malformed.error().display();
}

}  // namespace
