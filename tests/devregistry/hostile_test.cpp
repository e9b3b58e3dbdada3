#include "registry_fixture.hpp"

namespace kivo::test {
namespace {

using http::Method;

class HostileInput : public DevRegistry {
  protected:
    void SetUp() override {
        DevRegistry::SetUp();
        key = signup("fernhill");
        ASSERT_EQ(
            publish("fernhill/kestrel", "1.0.0", key, web_manifest("fernhill/kestrel", key, "one")),
            201);
    }
    std::string key;
};

std::string request(const std::string& line, const std::string& headers = "",
                    const std::string& body = "") {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

TEST_F(HostileInput, MalformedOrSneakyRequestsGetAClientErrorAndTheServerCarriesOn) {
    const std::string auth = "Authorization: Bearer " + key + "\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"encoded dot segments", request("GET /v2/fernhill/%2e%2e/releases")},
        {"plain dot segments", request("GET /v2/fernhill/kestrel/../../etc/passwd")},
        {"encoded slash in a project", request("GET /v2/fernhill%2Fkestrel/x/releases")},
        {"upper-case namespace", request("GET /v2/Fernhill/kestrel/releases")},
        {"overlong label", request("GET /v2/" + std::string(64, 'a') + "/kestrel/releases")},
        {"site traversal",
         request("GET /games/fernhill/kestrel/1.0.0/%2e%2e/%2e%2e/registry.sqlite3")},
        {"site encoded slash", request("GET /games/fernhill/kestrel/1.0.0/..%2f..%2fblobs")},
        {"site hidden file", request("GET /games/fernhill/kestrel/1.0.0/.env")},
        {"site NUL byte", request("GET /games/fernhill/kestrel/1.0.0/index.html%00.png")},
        {"bad escape", request("GET /games/fernhill/kestrel/1.0.0/%zz")},
        {"control character in a query", request("GET /v2/games?after=%0a")},
        {"absurd limit", request("GET /v2/games?limit=99999999999999999999999")},
        {"absolute-form target", request("GET http://example.com/v2/games")},
        {"overlong target", request("GET /v2/games?after=" + std::string(9000, 'a'))},
        {"chunked body",
         request("PUT /v2/fernhill/kestrel/blob/" + std::string(64, '0'),
                 auth + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n")},
        {"compressed body",
         request("PUT /v2/fernhill/kestrel/release/2.0.0",
                 auth + "Content-Encoding: gzip\r\nContent-Length: 2\r\n", "{}")},
        {"body without length", request("POST /v2/publishers/abc/signup")},
        {"huge declared manifest", request("PUT /v2/fernhill/kestrel/release/2.0.0",
                                           auth + "Content-Length: 99999999999999999\r\n", "{}")},
        {"manifest over 1 MiB",
         request("PUT /v2/fernhill/kestrel/release/2.0.0", auth + "Content-Length: 1048577\r\n",
                 std::string(1048577, ' '))},
        {"large body without the namespace's key",
         request("PUT /v2/fernhill/kestrel/blob/" + std::string(64, '0'),
                 "Content-Length: 50000000\r\n")},
        {"large body with another namespace's key",
         request("PUT /v2/copperleaf/kestrel/blob/" + std::string(64, '0'),
                 auth + "Content-Length: 50000000\r\n")},
        {"body on a receipt", request("POST /v2/fernhill/kestrel/receipt",
                                      "Content-Length: 5000\r\n", std::string(5000, 'r'))},
        {"garbled length",
         request("PUT /v2/fernhill/kestrel/release/2.0.0", auth + "Content-Length: 2x\r\n", "{}")},
        {"two keys", request("GET /v2/fernhill/kestrel/analytics", auth + auth)},
        {"unknown method", request("DELETE /v2/fernhill/kestrel/release/1.0.0", auth)},
        {"not HTTP", "\x16\x03\x01\x02\xfc\x03\x03 not http\r\n\r\n"},
        {"request line without a version", "GET /v2/games\r\n\r\n"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const int status = raw_status(bytes);
        EXPECT_GE(status, 400);
        EXPECT_LT(status, 500);
        EXPECT_EQ(get("/v2/games").status, 200);
    }
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/2.0.0").status, 404);
}

TEST_F(HostileInput, DeeplyNestedOrOversizedManifestsAreRefused) {
    const std::string deep =
        "{\"web\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_EQ(send(Method::Put, "/v2/fernhill/kestrel/release/2.0.0", deep, bearer(key)).status,
              400);
    json files = json::object();
    const auto blob = upload("fernhill/kestrel", key, "x");
    for (int i = 0; i < 1025; ++i)
        files["f" + std::to_string(i)] = blob;
    files["index.html"] = blob;
    EXPECT_EQ(publish("fernhill/kestrel", "2.0.0", key, json{{"web", {{"files", files}}}}), 400);
    EXPECT_EQ(send(Method::Put, "/v2/fernhill/kestrel/blob/" + std::string(64, 'a'),
                   std::string(64 * 1024 * 1024 + 1, 'z'), bearer(key))
                  .status,
              413);
    EXPECT_EQ(get("/v2/games").status, 200);
}

}  // namespace
}  // namespace kivo::test
