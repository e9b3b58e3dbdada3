/*
 * Sends malformed, oversized or wrongly addressed requests to a registry and checks that each is
 * refused with the expected status and text, and that the registry still answers afterwards. Every
 * test starts from one publisher key and one published release, so paths can name a project that
 * exists. Most cases are rows of raw request text handed to `expect_answers`, because a normal
 * HTTP client would not send many of them as written. Several requests declare a length but send
 * no body, which shows that the refusal depends on the head alone.
 */
#include "registry_fixture.hpp"

namespace kivo::test {
namespace {

using http::Method;

class HostileInput : public DevRegistry {
  protected:
    void SetUp() override {
        // The base set-up has to run first, since the signup and the publish below work against
        // the registry it prepares.
        DevRegistry::SetUp();
        key = signup("fernhill");
        // A fatal failure here makes GoogleTest skip the test body, so no case runs against a
        // registry that lacks release 1.0.0.
        ASSERT_EQ(
            publish("fernhill/kestrel", "1.0.0", key, web_manifest("fernhill/kestrel", key, "one")),
            201);
    }
    std::string key;
};

TEST_F(HostileInput, MalformedOrSneakyRequestsGetAClientErrorAndTheServerCarriesOn) {
    // The value ends in a line break so that further header lines can be appended directly. It
    // also lets `auth + auth` form the repeated header of the "two keys" case.
    const std::string auth = "Authorization: Bearer " + key + "\r\n";
    const std::string percent = "Percent-encoded paths are not accepted";
    const std::string asset = "Invalid web asset path";
    const std::string too_large = "Request body too large";
    // Each row holds a label, the raw request, the expected status and the expected text. Sizes
    // sit close to or well beyond a limit: 1048577 is 1024 * 1024 + 1, one byte over 1 MiB. The
    // two 401 uploads declare 50000000 bytes, below the 67108865 that is refused as too large
    // elsewhere in these tests, so the missing or foreign key decides the answer. They send none
    // of those bytes, so the key has to be judged before the body arrives.
    expect_answers({
        {"encoded dot segments", request("GET /v2/fernhill/%2e%2e/releases"), 400, percent},
        {"plain dot segments", request("GET /v2/fernhill/kestrel/../../etc/passwd"), 404,
         "Not found"},
        {"encoded slash in a project", request("GET /v2/fernhill%2Fkestrel/x/releases"), 400,
         percent},
        {"upper-case namespace", request("GET /v2/Fernhill/kestrel/releases"), 400,
         "Expected namespace/project"},
        {"overlong label", request("GET /v2/" + std::string(64, 'a') + "/kestrel/releases"), 400,
         "Expected namespace/project"},
        {"site traversal",
         request("GET /games/fernhill/kestrel/1.0.0/%2e%2e/%2e%2e/registry.sqlite3"), 400, asset},
        {"site encoded slash", request("GET /games/fernhill/kestrel/1.0.0/..%2f..%2fblobs"), 400,
         asset},
        {"site hidden file", request("GET /games/fernhill/kestrel/1.0.0/.env"), 400, asset},
        {"site NUL byte", request("GET /games/fernhill/kestrel/1.0.0/index.html%00.png"), 400,
         asset},
        {"bad escape", request("GET /games/fernhill/kestrel/1.0.0/%zz"), 400, asset},
        {"control character in a query", request("GET /v2/games?after=%0a"), 400,
         "Malformed query"},
        {"absurd limit", request("GET /v2/games?limit=99999999999999999999999"), 400,
         "limit must be a whole number from 1 to 100"},
        {"absolute-form target", request("GET http://example.com/v2/games"), 400,
         "Malformed request target"},
        {"overlong target", request("GET /v2/games?after=" + std::string(9000, 'a')), 414, "414"},
        {"chunked body",
         request("PUT /v2/fernhill/kestrel/blob/" + std::string(64, '0'),
                 auth + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
         411, "Send the body with Content-Length"},
        {"compressed body",
         request("PUT /v2/fernhill/kestrel/release/2.0.0",
                 auth + "Content-Encoding: gzip\r\nContent-Length: 2\r\n", "{}"),
         415, "Compressed bodies are not accepted"},
        {"body without length", request("POST /v2/publishers/abc/signup"), 411,
         "Content-Length is required"},
        {"huge declared manifest",
         request("PUT /v2/fernhill/kestrel/release/2.0.0",
                 auth + "Content-Length: 99999999999999999\r\n", "{}"),
         413, too_large},
        {"manifest over 1 MiB",
         request("PUT /v2/fernhill/kestrel/release/2.0.0", auth + "Content-Length: 1048577\r\n",
                 std::string(1048577, ' ')),
         413, too_large},
        {"large body without the namespace's key",
         request("PUT /v2/fernhill/kestrel/blob/" + std::string(64, '0'),
                 "Content-Length: 50000000\r\n"),
         401, "Publisher authorization required"},
        {"large body with another namespace's key",
         request("PUT /v2/copperleaf/kestrel/blob/" + std::string(64, '0'),
                 auth + "Content-Length: 50000000\r\n"),
         401, "Publisher authorization required"},
        {"body on a receipt",
         request("POST /v2/fernhill/kestrel/receipt", "Content-Length: 5000\r\n",
                 std::string(5000, 'r')),
         413, too_large},
        {"garbled length",
         request("PUT /v2/fernhill/kestrel/release/2.0.0", auth + "Content-Length: 2x\r\n", "{}"),
         400, "Malformed Content-Length"},
        {"two keys", request("GET /v2/fernhill/kestrel/analytics", auth + auth), 400,
         "Repeated request header"},
        {"unknown method",
         request("DELETE /v2/fernhill/kestrel/release/1.0.0", auth + "Content-Length: 0\r\n"), 405,
         "Method not allowed"},
        {"not HTTP", "\x16\x03\x01\x02\xfc\x03\x03 not http\r\n\r\n", 400, "400"},
        {"request line without a version", "GET /v2/games\r\n\r\n", 400, "400"},
    });
    // Several refused uploads above were aimed at release 2.0.0. A 404 shows that none of them
    // left a release behind, and that ordinary requests are still answered after the whole batch.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/2.0.0").status, 404);
}

// Each path has one endpoint, which fixes the methods it answers and the body it may carry;
// a large body is taken only by an endpoint that takes one, never by a path that merely
// looks like its.
TEST_F(HostileInput, EachPathHasOneEndpointWithItsOwnBodyCap) {
    const std::string auth = "Authorization: Bearer " + key + "\r\n";
    const std::string digest(64, 'a');
    const std::string too_large = "Request body too large";
    const std::string not_allowed = "Method not allowed";
    // A declared length of zero keeps these requests clear of the 411 given to a body method
    // without Content-Length, so the 405 really comes from the method.
    const auto empty = [&](const std::string& line) {
        return request(line, auth + "Content-Length: 0\r\n");
    };
    // Only the head is sent. The 413 must come from the declared 50000 bytes, without waiting for
    // a body that never follows.
    const auto large = [&](const std::string& line) {
        return request(line, auth + "Content-Length: 50000\r\n");
    };
    // For the oversized rows the size refusal wins over any answer about the path or method: a
    // POST to a blob path with 50000 declared bytes gets 413, while an empty POST to the root gets
    // 405.
    expect_answers({
        {"the root", request("GET /"), 200, ""},
        {"the root changed", empty("POST /"), 405, not_allowed},
        {"the catalogue changed", empty("PUT /v2/games"), 405, not_allowed},
        {"a project read under the account actions", request("GET /v2/publishers/x/releases"), 405,
         not_allowed},
        {"the game site changed", empty("POST /games/fernhill/kestrel"), 405, not_allowed},
        {"an encoded catalogue", request("GET /v2/g%61mes"), 400,
         "Percent-encoded paths are not accepted"},
        {"an unknown path", request("GET /v3/fernhill/kestrel/releases"), 404, "Not found"},
        {"a blob path with more after it", large("PUT /v2/fernhill/kestrel/blob/" + digest + "/x"),
         413, too_large},
        {"a blob path inside a release path",
         large("PUT /v2/fernhill/kestrel/release/2.0.0/blob/" + digest), 413, too_large},
        {"a blob path by POST", large("POST /v2/fernhill/kestrel/blob/" + digest), 413, too_large},
        {"a rollback", large("PUT /v1/fernhill/kestrel/rollback/1.0.0"), 413, too_large},
    });
    // The blob endpoint takes more than the rest.
    const std::string bytes(5000, 'b');
    // A receipt body of this same length, 5000 bytes, is refused with 413 in the first test, so
    // the cap depends on the endpoint and not on the size alone.
    EXPECT_EQ(upload("fernhill/kestrel", key, bytes)["size"], bytes.size());
}

TEST_F(HostileInput, DeeplyNestedOrOversizedManifestsAreRefused) {
    const httplib::Headers auth{{"Authorization", "Bearer " + key}};
    // The text is 400008 bytes long, 200000 brackets each way plus 8 other characters. That is
    // under the 1 MiB manifest cap, so the refusal is about depth and not size.
    const std::string deep =
        "{\"web\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const auto nested = refusal("PUT", "/v2/fernhill/kestrel/release/2.0.0", deep, auth);
    EXPECT_EQ(nested.status, 400);
    EXPECT_EQ(nested.error, "Release manifest is nested too deeply");
    json files = json::object();
    // One stored blob serves all the paths, because the limit counts the files in the manifest,
    // not distinct contents.
    const auto blob = upload("fernhill/kestrel", key, "x");
    // This adds f0 to f1024, and index.html brings the total to 1026. In byte order f1000 to f1024
    // come before f999, and index.html comes after every f name, which is why the message names
    // f999.
    for (int i = 0; i < 1025; ++i)
        files["f" + std::to_string(i)] = blob;
    files["index.html"] = blob;
    const auto many = refusal("PUT", "/v2/fernhill/kestrel/release/2.0.0",
                              json{{"web", {{"files", files}}}}.dump(), auth);
    EXPECT_EQ(many.status, 400);
    // "f999" is the 1,025th path in byte order.
    EXPECT_EQ(many.error, "Web build exceeds the 1024-file limit: f999 is file 1025");
    // Sent whole, the body is refused unread: the client either reads the refusal or, when
    // the server closes before the last byte went out, fails its send or its read. Never a success.
    const auto whole =
        agent.send({.method = Method::Put,
                    .url = base() + "/v2/fernhill/kestrel/blob/" + std::string(64, 'a'),
                    .headers = bearer(key),
                    .body = std::string(64 * 1024 * 1024 + 1, 'z'),
                    .timeout = std::chrono::seconds(10)});
    // The error is read on the next lines, which is valid only when the result holds no value, so
    // this check must be fatal.
    ASSERT_FALSE(whole.has_value());
    const int whole_status = http::failed_status(whole.error());
    const auto cut = [](const std::string& text) {
        return text.find("Send failure") != std::string::npos ||
               text.find("Recv failure") != std::string::npos;
    };
    // A status of 0 is accepted only together with a send or receive failure in the error text.
    // Any other failure without a status still fails the test.
    EXPECT_TRUE(whole_status == 413 || (whole_status == 0 && cut(whole.error().display())))
        << whole.error().display();
    // The refusal comes before the body is read, so its text is read with the head alone.
    const auto large =
        raw(request("PUT /v2/fernhill/kestrel/blob/" + std::string(64, 'a'),
                    "Authorization: Bearer " + key + "\r\nContent-Length: 67108865\r\n"));
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.error, "Request body too large");
    // A last ordinary request shows that neither the deep nesting nor the aborted upload took the
    // server down.
    EXPECT_EQ(get("/v2/games").status, 200);
}

}  // namespace
}  // namespace kivo::test
