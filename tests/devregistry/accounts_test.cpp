/*
 * These tests cover how a namespace is claimed and how its key is replaced, revoked and recovered,
 * all over HTTP against the development registry. Signing up yields a key and a recovery code; the
 * key authorises later requests, and the code brings back access after the key is gone. The tests
 * follow that life in order, spending each secret and then trying it again to see it refused. One
 * test opens the database files directly, and the last one sweeps the publisher routes with
 * missing and wrong keys.
 */
#include "registry_fixture.hpp"

#include <fstream>
#include <iterator>
#include <tuple>

namespace kivo::test {
namespace {

using http::Method;

class Accounts : public DevRegistry {};

TEST_F(Accounts, SignupGivesAKeyAndAOneTimeRecoveryCodeAndClaimsTheNamespaceOnce) {
    const auto first = send(Method::Post, "/v2/publishers/fernhill/signup");
    ASSERT_EQ(first.status, 200);
    const auto body = first.document();
    EXPECT_EQ(body["token"].get<std::string>().size(), 64u);
    EXPECT_EQ(body["recovery"].get<std::string>().size(), 64u);

    // Each refusal has its own status: 409 for a name already claimed, 400 for a malformed one,
    // 404 for an unknown action and 405 for the wrong method. The name "publishers" gets 409
    // although this test never claimed it.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/signup").status, 409);
    EXPECT_EQ(send(Method::Post, "/v2/publishers/Fern_hill/signup").status, 400);
    EXPECT_EQ(send(Method::Post, "/v2/publishers/publishers/signup").status, 409);
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/delete").status, 404);
    EXPECT_EQ(get("/v2/publishers/fernhill/signup").status, 405);
}

TEST_F(Accounts, KeysAndRecoveryCodesAreStoredOnlyAsDigests) {
    const auto body = send(Method::Post, "/v2/publishers/fernhill/signup").document();
    // The files are read as raw bytes while the registry may still have them open. The write-ahead
    // log is searched as well, because SQLite can keep recent commits there before they reach the
    // main file; if there is no log, nothing is appended.
    std::ifstream file(dir / "data" / "registry.sqlite3", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    std::ifstream wal(dir / "data" / "registry.sqlite3-wal", std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(wal), {});
    for (const auto* secret : {"token", "recovery"}) {
        const auto text = body[secret].get<std::string>();
        EXPECT_EQ(bytes.find(text), std::string::npos) << secret;
        // Finding the digest proves that the search looks in the right place. Without it, an empty
        // or unread file would pass the check for the plain secret.
        EXPECT_NE(bytes.find(digest(text)), std::string::npos) << secret;
    }
}

TEST_F(Accounts, RotateReplacesTheKeyAndRevokeLeavesNone) {
    const auto old_key = signup("fernhill");
    const auto rotated = send(Method::Post, "/v2/publishers/fernhill/rotate", "", bearer(old_key));
    ASSERT_EQ(rotated.status, 200);
    const auto new_key = rotated.document()["token"].get<std::string>();
    EXPECT_NE(new_key, old_key);
    // Rotation replaces only the key, so its answer carries no recovery code.
    EXPECT_FALSE(rotated.document().contains("recovery"));

    // The old key is refused with 403, the status of a key that does not match, and not with 401,
    // which stands for a missing one.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/rotate", "", bearer(old_key)).status,
              403);
    const auto revoked = send(Method::Post, "/v2/publishers/fernhill/revoke", "", bearer(new_key));
    ASSERT_EQ(revoked.status, 200);
    EXPECT_FALSE(revoked.document().contains("token"));
    // After a revocation even the newest key fails, and no replacement was handed out, so a key
    // can no longer be rotated back into being.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/rotate", "", bearer(new_key)).status,
              403);
}

TEST_F(Accounts, RecoverWithTheCodeGivesAFreshKeyAndSpendsTheCode) {
    const auto claimed = send(Method::Post, "/v2/publishers/fernhill/signup").document();
    const auto key = claimed["token"].get<std::string>();
    const auto code = claimed["recovery"].get<std::string>();
    // The key is revoked first, so the recovery code is the only way left into the namespace.
    ASSERT_EQ(send(Method::Post, "/v2/publishers/fernhill/revoke", "", bearer(key)).status, 200);

    // A key is not accepted in place of the code, and an empty value counts as no authorization at
    // all: 403 for the first, 401 for the second.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/recover", "", bearer(key)).status, 403);
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/recover", "", bearer("")).status, 401);
    const auto recovered = send(Method::Post, "/v2/publishers/fernhill/recover", "", bearer(code));
    ASSERT_EQ(recovered.status, 200);
    const auto fresh = recovered.document()["token"].get<std::string>();
    const auto next_code = recovered.document()["recovery"].get<std::string>();
    EXPECT_NE(next_code, code);
    // Recovery hands out a new code and spends the old one, so repeating the same request fails
    // while the fresh key works.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/recover", "", bearer(code)).status, 403);
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/rotate", "", bearer(fresh)).status, 200);
    // The code of one namespace recovers no other.
    signup("copperleaf");
    EXPECT_EQ(send(Method::Post, "/v2/publishers/copperleaf/recover", "", bearer(next_code)).status,
              403);
}

// Every publisher request needs the key of its own namespace.
TEST_F(Accounts, EveryWriteNeedsTheKeyOfItsOwnNamespace) {
    const auto fernhill = signup("fernhill");
    const auto copperleaf = signup("copperleaf");
    // Publishes a real release first, so that the rollback case below names a version that exists
    // and can be refused only because of the key.
    ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", fernhill,
                      web_manifest("fernhill/kestrel", fernhill, "one")),
              201);
    const std::string blob = "bytes";
    struct Case {
        const char* method;
        std::string path;
        std::string body;
    };
    // Each request has a path that belongs to the namespace under test, and the blob is sent under
    // its true digest. The cases include reads that need a key, namely the rollout status and the
    // statistics.
    const std::vector<Case> cases = {
        {"PUT", "/v2/fernhill/kestrel/blob/" + digest(blob), blob},
        {"PUT", "/v2/fernhill/kestrel/release/2.0.0", "{}"},
        {"PUT", "/v1/fernhill/kestrel/rollback/1.0.0", ""},
        {"GET", "/v2/fernhill/kestrel/rollout?action=status", ""},
        {"PUT", "/v2/fernhill/kestrel/rollout?action=cancel", ""},
        {"GET", "/v2/fernhill/kestrel/analytics", ""},
        {"POST", "/v2/publishers/fernhill/rotate", ""},
        {"POST", "/v2/publishers/fernhill/revoke", ""},
    };
    // Takes the whole header value instead of just the key, so that a scheme other than Bearer can
    // be tried.
    const auto with_key = [](const std::string& value) {
        return httplib::Headers{{"Authorization", value}};
    };
    const std::string missing = "Publisher authorization required";
    const std::string wrong = "This key does not authorise the namespace fernhill";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Four attempts for each of the eight cases make 32 refusals. The right key under the
        // Basic scheme counts as missing, and the right key with one character added counts as
        // wrong, so a match on the beginning of a key is not enough.
        const std::vector<std::tuple<httplib::Headers, int, std::string>> attempts = {
            {{}, 401, missing},
            {with_key("Basic " + fernhill), 401, missing},
            {with_key("Bearer " + copperleaf), 403, wrong},
            {with_key("Bearer " + fernhill + "0"), 403, wrong},
        };
        for (const auto& [headers, status, error] : attempts) {
            const auto answer = refusal(c.method, c.path, c.body, headers);
            EXPECT_EQ(answer.status, status);
            EXPECT_EQ(answer.error, error);
        }
    }
    // Nothing was written on the way.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/2.0.0").status, 404);
    // The original key still works, which shows that the refused rotate and revoke requests did
    // not touch it.
    EXPECT_EQ(send(Method::Post, "/v2/publishers/fernhill/rotate", "", bearer(fernhill)).status,
              200);
}

}  // namespace
}  // namespace kivo::test
