/*
 * These tests cover how the stable channel moves, either directly by a rollback or gradually by a
 * rollout. During a rollout the registry picks the baseline or the candidate from the installation
 * id sent with the read, so the tests make up many ids and count the answers. A rollout is
 * started, resized, and then promoted or cancelled, and a direct change of stable is refused while
 * it runs. A final test calls the share function directly, without a registry.
 */
#include "registry_fixture.hpp"

#include <array>
#include <cstdio>
#include <tuple>

namespace kivo::test {
namespace {

using http::Method;

class Channels : public DevRegistry {
  protected:
    void SetUp() override {
        DevRegistry::SetUp();
        key = kestrel_releases();
    }
    // Changes go by PUT, the default; only the status query is sent by GET. The query text is
    // appended as it stands, so the tests can send malformed or repeated parameters.
    Answer rollout(const std::string& query, Method method = Method::Put) {
        return send(method, "/v2/fernhill/kestrel/rollout?" + query, "", bearer(key));
    }
    std::string stable_for(const std::string& installation) {
        return get("/v2/fernhill/kestrel/release/stable", {{"X-Kivo-Installation", installation}})
            .document()["version"];
    }
    // Builds a distinct id for each n. The product wraps at 32 bits, and an odd factor never maps
    // two such numbers to the same result. It is printed as 32 hexadecimal digits padded with
    // zeros: n = 1 gives 24 zeros and then 9e3779b1. The buffer has one more place for the closing
    // zero byte.
    static std::string installation(int n) {
        std::array<char, 33> text{};
        std::snprintf(text.data(), text.size(), "%032x", n * 2654435761u);
        return text.data();
    }
    std::string key;
};

TEST_F(Channels, RollbackSelectsAnyPublishedVersionAsStable) {
    const auto answer = send(Method::Put, "/v1/fernhill/kestrel/rollback/2.0.0", "", bearer(key));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.document()["channels"]["stable"], "2.0.0");
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/stable").document()["version"], "2.0.0");
    // An unpublished version is 404, while a channel name where an exact version belongs is a
    // malformed request, 400.
    EXPECT_EQ(send(Method::Put, "/v1/fernhill/kestrel/rollback/3.0.0", "", bearer(key)).status,
              404);
    EXPECT_EQ(send(Method::Put, "/v1/fernhill/kestrel/rollback/beta", "", bearer(key)).status, 400);
}

TEST_F(Channels, ARolloutServesTheCandidateToAFixedShareOfInstallations) {
    EXPECT_TRUE(rollout("action=status", Method::Get).document()["rollout"].is_null());
    const auto started = rollout("action=start&version=2.0.0&percent=30").document();
    EXPECT_EQ(started["rollout"]["baseline"], "1.0.0");
    EXPECT_EQ(started["rollout"]["candidate"], "2.0.0");
    EXPECT_EQ(started["rollout"]["basis_points"], 3000);

    // 1,000 installations split about 30/70, and each one gets the same answer every time,
    // in either letter case.
    std::vector<bool> at_thirty;
    for (int n = 0; n < 1000; ++n) {
        // Each id is asked twice, so an answer drawn at random for each request would soon show up
        // as a difference.
        const auto first = stable_for(installation(n));
        ASSERT_TRUE(first == "2.0.0" || first == "1.0.0") << first;
        at_thirty.push_back(first == "2.0.0");
        EXPECT_EQ(stable_for(installation(n)), first) << "installation " << n;
    }
    const auto share = std::count(at_thirty.begin(), at_thirty.end(), true);
    // About 300 of 1,000 are expected at 30 percent. The limits leave 50 on either side, since the
    // split depends on the ids and is not exact.
    EXPECT_GT(share, 250);
    EXPECT_LT(share, 350);
    // This id ends in 538453d7 and becomes 538453D7, so one letter differs in case. An id without
    // letters would prove nothing here.
    std::string upper = installation(7);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(stable_for(upper), stable_for(installation(7)));
    // Reads without an installation id, and the catalogue, keep the baseline.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/stable").document()["version"], "1.0.0");

    ASSERT_EQ(rollout("action=set&percent=60").document()["rollout"]["basis_points"], 6000);
    for (int n = 0; n < 200; ++n) {
        // Only installations that already had the candidate are checked: growing from 30 to 60
        // percent may add others but must not send any of these back to the baseline.
        if (at_thirty[static_cast<std::size_t>(n)]) {
            EXPECT_EQ(stable_for(installation(n)), "2.0.0") << "raising the share keeps " << n;
        }
    }
    EXPECT_EQ(get("/v2/fernhill/kestrel/releases").document()["rollout"]["candidate"], "2.0.0");

    // The ends of the range are exact, not approximate. At 0 percent the rollout still runs but
    // reaches nobody, and at 100 percent it reaches everyone without being promoted.
    ASSERT_EQ(rollout("action=set&percent=0").status, 200);
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(stable_for(installation(n)), "1.0.0");
    ASSERT_EQ(rollout("action=set&percent=100").status, 200);
    for (int n = 0; n < 50; ++n)
        EXPECT_EQ(stable_for(installation(n)), "2.0.0");
}

TEST_F(Channels, PromoteMakesTheCandidateStableAndCancelKeepsTheBaseline) {
    ASSERT_EQ(rollout("action=start&version=1.1.0&percent=50").status, 200);
    // While a rollout runs, stable moves only through it.
    EXPECT_EQ(send(Method::Put, "/v1/fernhill/kestrel/rollback/2.0.0", "", bearer(key)).status,
              409);
    // Only one rollout can run at a time, so a second start conflicts even though its options are
    // valid.
    EXPECT_EQ(rollout("action=start&version=2.0.0&percent=5").status, 409);
    const auto promoted = rollout("action=promote").document();
    EXPECT_TRUE(promoted["rollout"].is_null());
    EXPECT_EQ(promoted["stable"], "1.1.0");
    EXPECT_EQ(stable_for(installation(1)), "1.1.0");

    // Even at 100 percent the candidate is not stable yet. Cancelling returns every reader to the
    // baseline, which is 1.1.0 since the promotion above.
    ASSERT_EQ(rollout("action=start&version=2.0.0&percent=100").status, 200);
    ASSERT_EQ(rollout("action=cancel").status, 200);
    EXPECT_EQ(stable_for(installation(1)), "1.1.0");
    // With no rollout left, each action that needs one is a conflict, 409, not a malformed
    // request.
    EXPECT_EQ(rollout("action=cancel").status, 409);
    EXPECT_EQ(rollout("action=promote").status, 409);
    EXPECT_EQ(rollout("action=set&percent=10").status, 409);
}

TEST_F(Channels, RolloutOptionsAreCheckedStrictly) {
    const std::string invalid = "Invalid rollout options";
    // The table covers missing, surplus and malformed options. The twenty-digit percentage must be
    // refused and not wrap round into range, and action names are matched with their letter case.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"action=status&percent=0", invalid},
        {"action=start&version=2.0.0", invalid},
        {"action=start&percent=5", invalid},
        {"action=start&version=stable&percent=5", invalid},
        {"action=start&version=2.0.0&percent=101", invalid},
        {"action=start&version=2.0.0&percent=-1", invalid},
        {"action=start&version=2.0.0&percent=5.5", invalid},
        {"action=start&version=2.0.0&percent=99999999999999999999", invalid},
        {"action=set", invalid},
        {"action=promote&version=2.0.0", invalid},
        {"action=Start&version=2.0.0&percent=5", invalid},
        {"", invalid},
        {"action=status&action=cancel", "Repeated query parameter"},
        {"action=cancel&extra=1", "Unexpected query parameter"},
    };
    const httplib::Headers auth{{"Authorization", "Bearer " + key}};
    const auto options = [&](const char* method, const std::string& query) {
        return refusal(method, "/v2/fernhill/kestrel/rollout?" + query, "", auth);
    };
    for (const auto& [query, error] : cases) {
        SCOPED_TRACE(query);
        // Sends status queries by GET and the others by PUT, so that each case fails for its
        // options and not for its method. The repeated action begins with status and so goes by
        // GET as well.
        const bool is_status = std::string_view(query).starts_with("action=status");
        const auto answer = options(is_status ? "GET" : "PUT", query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.error, error);
    }
    const std::vector<std::tuple<const char*, int, std::string>> refused = {
        {"action=status", 400, invalid},
        {"action=start&version=9.0.0&percent=5", 404, "Unknown release fernhill/kestrel@9.0.0"},
        {"action=start&version=1.0.0&percent=5", 409,
         "The candidate is the stable version already"},
    };
    for (const auto& [query, status, error] : refused) {
        SCOPED_TRACE(query);
        const auto answer = options("PUT", query);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.error, error);
    }
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/stable", {{"X-Kivo-Installation", "xyz"}}).status,
              200);  // no rollout yet: the id is not needed
    // The malformed id that was ignored a moment ago now matters: with a rollout running, the
    // registry needs the id to choose a version.
    ASSERT_EQ(rollout("action=start&version=2.0.0&percent=5").status, 200);
    const auto bad_id =
        refusal("GET", "/v2/fernhill/kestrel/release/stable", "", {{"X-Kivo-Installation", "xyz"}});
    EXPECT_EQ(bad_id.status, 400);
    EXPECT_EQ(bad_id.error, "Invalid installation ID");
}

// Checks the rule that makes shares stable: the same inputs give the same answer, and an id inside
// 5000 basis points is also inside 5001. The digest of n supplies well-spread ids, cut to the 32
// digits of an installation id.
TEST(RolloutShare, IsDeterministicAndGrowsWithTheShare) {
    int in_half = 0;
    for (int n = 0; n < 1000; ++n) {
        const auto id = digest(std::to_string(n)).substr(0, 32);
        const bool half = devregistry::in_rollout_share("a/b", "1.0.0", id, 5000);
        in_half += half;
        EXPECT_EQ(half, devregistry::in_rollout_share("a/b", "1.0.0", id, 5000));
        if (half) {
            EXPECT_TRUE(devregistry::in_rollout_share("a/b", "1.0.0", id, 5001));
        }
        EXPECT_FALSE(devregistry::in_rollout_share("a/b", "1.0.0", id, 0));
        EXPECT_TRUE(devregistry::in_rollout_share("a/b", "1.0.0", id, 10000));
    }
    // Half of 1,000 is 500; the margin of 70 either way allows for the uneven split of hashed ids.
    EXPECT_GT(in_half, 430);
    EXPECT_LT(in_half, 570);
}

}  // namespace
}  // namespace kivo::test
