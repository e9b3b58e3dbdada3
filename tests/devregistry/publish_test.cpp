/*
 * Drives the registry over HTTP as a publisher, a player and an anonymous visitor would. A test
 * uploads blobs, publishes a manifest that names them by digest and size, and then reads the
 * result back through the release, catalogue, signing and game site routes. Uploads have to come
 * first, because a manifest naming an unknown blob is refused. The tests reuse the same project
 * and version numbers and expect 201 each time, so each one relies on starting with an empty
 * registry.
 */
#include "registry_fixture.hpp"

namespace kivo::test {
namespace {

using http::Method;

// Adds one signed-up publisher, "fernhill", to the registry fixture. Its key authorises the
// uploads and releases below, and reading with or without it decides whether private releases are
// visible.
class Publishing : public DevRegistry {
  protected:
    void SetUp() override {
        // The base set-up has to run first, since signup already talks to the registry.
        DevRegistry::SetUp();
        key = signup("fernhill");
    }
    std::string key;
};

TEST_F(Publishing, BlobsMustHashToTheirDigestAndAreStoredOnce) {
    const std::string bytes = "canvas game";
    const auto path = "/v2/fernhill/kestrel/blob/" + digest(bytes);
    EXPECT_EQ(send(Method::Put, path, bytes, bearer(key)).status, 200);
    EXPECT_EQ(send(Method::Put, path, bytes, bearer(key)).status, 200);
    // One byte more than the digest in the path covers, so the content no longer matches its
    // address.
    EXPECT_EQ(send(Method::Put, path, bytes + "!", bearer(key)).status, 400);
    // Drops the first character of the digest and adds an "A", which keeps the length but makes
    // the name wrong.
    EXPECT_EQ(send(Method::Put, "/v2/fernhill/kestrel/blob/" + digest(bytes).substr(1) + "A", bytes,
                   bearer(key))
                  .status,
              400);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data" / "blobs" / digest(bytes)));
    // Two accepted uploads of the same bytes leave one file, and the two refused ones leave
    // nothing behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dir / "data" / "blobs"))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(Publishing, APromotedFirstReleaseBecomesStableAndAPreviewOnlyBeta) {
    // Without the last argument publish promotes the release; the false further down makes it a
    // preview.
    ASSERT_EQ(
        publish("fernhill/kestrel", "1.0.0", key, web_manifest("fernhill/kestrel", key, "one")),
        201);
    ASSERT_EQ(publish("fernhill/kestrel", "1.1.0", key,
                      web_manifest("fernhill/kestrel", key, "two"), false),
              201);

    const auto stable = get("/v2/fernhill/kestrel/release/stable").document();
    EXPECT_EQ(stable["version"], "1.0.0");
    EXPECT_EQ(stable["project"], "fernhill/kestrel");
    EXPECT_EQ(stable["native"], false);
    EXPECT_EQ(stable["metadata"]["title"], "Game one");
    EXPECT_TRUE(stable["web"].contains("files"));
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/beta").document()["version"], "1.1.0");
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/1.1.0").document()["version"], "1.1.0");
    // A well-formed version that was never published is 404, while "latest" is neither a version
    // nor a known channel and is a bad request.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/9.9.9").status, 404);
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/latest").status, 400);

    const auto history = get("/v2/fernhill/kestrel/releases").document();
    EXPECT_EQ(history["channels"]["stable"], "1.0.0");
    EXPECT_EQ(history["channels"]["beta"], "1.1.0");
    ASSERT_EQ(history["releases"].size(), 2u);
    // The history lists the newest release first, so 1.1.0 precedes 1.0.0 although it was
    // published later.
    EXPECT_EQ(history["releases"][0]["version"], "1.1.0");
    EXPECT_EQ(get("/v2/fernhill/nothing/releases").status, 404);
}

TEST_F(Publishing, AProjectWithOnlyPreviewsHasNoStableAndStaysOutOfTheCatalogue) {
    ASSERT_EQ(publish("fernhill/kestrel", "0.1.0", key,
                      web_manifest("fernhill/kestrel", key, "one"), false),
              201);
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/stable").status, 404);
    EXPECT_TRUE(get("/v2/fernhill/kestrel/releases").document()["channels"]["stable"].is_null());
    // An empty after starts at the beginning, and 100 is the largest limit accepted, so this one
    // page would show the project if it were listed.
    EXPECT_TRUE(get("/v2/games?limit=100&after=").document()["games"].empty());
}

TEST_F(Publishing, VersionsAreImmutableButTheSameManifestMaySafelyBeSentAgain) {
    const auto manifest = web_manifest("fernhill/kestrel", key, "one");
    ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", key, manifest), 201);
    // 201 means the version was created now, 200 that the identical manifest was already there. A
    // publisher who lost the first answer can therefore repeat the request, while different
    // content gets 409.
    EXPECT_EQ(publish("fernhill/kestrel", "1.0.0", key, manifest), 200);
    EXPECT_EQ(
        publish("fernhill/kestrel", "1.0.0", key, web_manifest("fernhill/kestrel", key, "other")),
        409);
    // The refused manifest must not have replaced any part of the first one.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/1.0.0").document()["metadata"]["title"],
              "Game one");
    // A channel word can't be a version, or the release route could not tell the two apart.
    EXPECT_EQ(publish("fernhill/kestrel", "stable", key, manifest), 400);
}

TEST_F(Publishing, ManifestsAreCheckedBeforeAnythingIsStored) {
    const auto index = upload("fernhill/kestrel", key, "<html>");
    const auto other = signup("copperleaf");
    // These bytes are on the server, but under another publisher's project. Naming them from
    // fernhill must give the same error as a blob that was never uploaded, so the answer doesn't
    // reveal that they exist.
    const auto foreign = upload("copperleaf/drift-lane", other, "someone else's bytes");
    const auto archive = upload("fernhill/kestrel", key, "archive bytes");
    // A web part that is valid by itself, so a case that adds a second member to it fails because
    // of that member.
    const json web{{"files", {{"index.html", index}}}};
    const std::string web_url = "Web build URL requires HTTPS without credentials";
    const std::string cover = "Cover requires an HTTPS URL without credentials";
    const std::string title = "The title must contain 1 to 100 characters";
    struct Case {
        const char* what;
        json manifest;
        std::string error;
    };
    // Each manifest is built around one fault, and its error is compared in full. "<html>" has 6
    // bytes, so size 7 is off by one; the 101-letter title is one over the limit. Positions in the
    // messages count characters from 1, not bytes: in "Kestrel" followed by a line end, the line
    // end is character 8. The NUL case passes the length 26 explicitly, because a plain C string
    // would stop at the NUL and leave a valid URL.
    const std::vector<Case> cases = {
        {"not an object", json::array(), "Release manifest must be a JSON object"},
        {"unknown member", {{"web", web}, {"extra", 1}}, "Unknown release manifest field"},
        {"nothing to publish",
         {{"native", nullptr}, {"web", nullptr}},
         "Supply a native file, a platform package, a web folder or a web URL"},
        {"blob never uploaded",
         {{"web", {{"files", {{"index.html", {{"digest", digest("x")}, {"size", 1}}}}}}}},
         "Blob " + digest("x") + " was not uploaded"},
        {"blob of another namespace",
         {{"native", foreign}, {"web", nullptr}},
         "Blob " + foreign["digest"].get<std::string>() + " was not uploaded"},
        {"blob with another size",
         {{"web", {{"files", {{"index.html", {{"digest", index["digest"]}, {"size", 7}}}}}}}},
         "Blob " + index["digest"].get<std::string>() + " has another size"},
        {"web build without index.html",
         {{"web", {{"files", {{"main.html", index}}}}}},
         "Web builds require a root index.html"},
        {"hidden web file",
         {{"web", {{"files", {{"index.html", index}, {".env", index}}}}}},
         "Invalid web asset path: .env"},
        {"climbing web path",
         {{"web", {{"files", {{"index.html", index}, {"a/../../x", index}}}}}},
         "Invalid web asset path: a/../../x"},
        {"web path with an escape",
         {{"web", {{"files", {{"index.html", index}, {"a\x1b[2J", index}}}}}},
         "Invalid web asset path: a\\u{1b}[2J"},
        {"web url over http", {{"web", {{"url", "http://example.com/game"}}}}, web_url},
        {"web url with credentials", {{"web", {{"url", "https://me@example.com/"}}}}, web_url},
        {"web url with a NUL",
         {{"web", {{"url", std::string("https://example.com/\0/evil", 26)}}}},
         web_url},
        {"web url with a line end",
         {{"web", {{"url", "https://example.com/\r\nSet-Cookie"}}}},
         web_url},
        {"web url with DEL", {{"web", {{"url", "https://example.com/\x7f"}}}}, web_url},
        {"web url with raw non-ASCII",
         {{"web", {{"url", "https://example.com/sp\u00e4t"}}}},
         web_url},
        {"unknown platform",
         {{"native_targets", {{"windows-x86_64", archive}}}, {"web", nullptr}},
         "Unsupported platform windows-x86_64; the platform keys are macos-aarch64, macos-x86_64, "
         "linux-aarch64, linux-x86_64"},
        {"blank title", {{"web", web}, {"metadata", {{"title", "   "}}}}, title},
        {"long title", {{"web", web}, {"metadata", {{"title", std::string(101, 'k')}}}}, title},
        {"title of ideographic spaces", {{"web", web}, {"metadata", {{"title", "\u3000"}}}}, title},
        {"title with an escape",
         {{"web", web}, {"metadata", {{"title", "\x1b]0;pwned\x07Kestrel"}}}},
         "The title must not contain control characters (U+001B at character 1)"},
        {"title over two lines",
         {{"web", web}, {"metadata", {{"title", "Kestrel\nFree"}}}},
         "The title must not contain control characters (U+000A at character 8)"},
        {"description with a C1 control",
         {{"web", web}, {"metadata", {{"description", "Fly\u0085"}}}},
         "The description must not contain control characters (U+0085 at character 4)"},
        {"description that runs backwards",
         {{"web", web}, {"metadata", {{"description", "Fly \u202efast"}}}},
         "The description must not contain bidirectional overrides (U+202E at character 5)"},
        {"cover over http",
         {{"web", web}, {"metadata", {{"cover", "http://example.com/a.png"}}}},
         cover},
        {"cover with a control character",
         {{"web", web}, {"metadata", {{"cover", "https://example.com/a\x01.png"}}}},
         cover},
        {"cover with raw non-ASCII",
         {{"web", web}, {"metadata", {{"cover", "https://example.com/\u00e4.png"}}}},
         cover},
        {"private by another word",
         {{"web", web}, {"visibility", "secret"}},
         "visibility must be \"private\" when given"},
        {"parts that do not assemble",
         {{"native",
           {{"digest", archive["digest"]},
            {"size", archive["size"]},
            {"parts", {{{"inline", {1, 2, 3}}}}}}},
          {"web", nullptr}},
         "Incremental parts do not assemble into the archive"},
        {"malformed proof",
         {{"native",
           {{"digest", archive["digest"]}, {"size", archive["size"]}, {"proof", {{"a", 1}}}}},
          {"web", nullptr}},
         "Malformed signature proof"},
    };
    const httplib::Headers auth{{"Authorization", "Bearer " + key}};
    for (const auto& [what, manifest, error] : cases) {
        SCOPED_TRACE(what);
        // All cases aim at the same version, so the single 404 check after the loop shows that
        // none of them stored a release.
        const auto answer =
            refusal("PUT", "/v2/fernhill/kestrel/release/1.0.0", manifest.dump(), auth);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.error, error);
    }
    const auto not_json = refusal("PUT", "/v2/fernhill/kestrel/release/1.0.0", "{not json", auth);
    EXPECT_EQ(not_json.status, 400);
    // Only the beginning is fixed, since the rest of the message is the detail about this
    // particular input.
    EXPECT_TRUE(not_json.error.starts_with("Release manifest is not JSON: ")) << not_json.error;
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/1.0.0").status, 404);
    // A clean URL with escapes passes, and is where the game link leads.
    ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", key,
                      {{"web", {{"url", "https://example.com/sp%C3%A4t?a=1&b=%00"}}}}),
              201);
    // (Read raw: the HTTP client library decodes a Location it reads.)
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    const auto ask = request("GET /games/fernhill/kestrel?version=1.0.0");
    // With MSG_NOSIGNAL a connection the server has already closed makes send return an error
    // instead of ending the test process with SIGPIPE.
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string answer(4096, '\0');
    // MSG_WAITALL gathers an answer that arrives in pieces, until the buffer is full or the server
    // closes the connection. A failed recv returns -1, which max turns into an empty string; cast
    // directly it would become an enormous size.
    answer.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::recv(fd, answer.data(), answer.size(), MSG_WAITALL), 0)));
    ::close(fd);
    // The escapes must come back byte for byte: a decoded %00 would put a NUL into the header. The
    // line end in front ties the match to the start of a header line.
    EXPECT_NE(answer.find("\r\nLocation: https://example.com/sp%C3%A4t?a=1&b=%00\r\n"),
              std::string::npos)
        << answer;
}

TEST_F(Publishing, IncrementalPartsMustAssembleIntoTheirArchive) {
    const std::string head = "gzip-head";
    const std::string body(5000, 'b');
    const auto part = upload("fernhill/kestrel", key, body);
    // The whole archive, 9 + 5000 = 5009 bytes, is uploaded as well as its second part, because
    // the manifest names both.
    const auto whole = upload("fernhill/kestrel", key, head + body);
    json inline_bytes = json::array();
    // Bytes travel as JSON numbers from 0 to 255. Without the cast, a char above 127 could turn
    // negative where char is signed; the "g" here becomes 103.
    for (const char c : head)
        inline_bytes.push_back(static_cast<unsigned char>(c));
    // The parts are joined in the order given: the inline head first, then the uploaded body.
    // Swapped, they would no longer produce the archive's digest.
    const json manifest{{"native",
                         {{"digest", whole["digest"]},
                          {"size", whole["size"]},
                          {"parts", {{{"inline", inline_bytes}}, part}}}},
                        {"web", nullptr}};
    EXPECT_EQ(publish("fernhill/kestrel", "1.0.0", key, manifest), 201);
    // The member order can be seen only in the raw body, because nlohmann::json sorts members by
    // name when it parses. A sorted document would put "digest" before "parts".
    const auto descriptor = get("/v1/fernhill/kestrel/release/1.0.0");
    ASSERT_EQ(descriptor.status, 200);
    // The legacy descriptor keeps its declared member order.
    EXPECT_TRUE(descriptor.body.starts_with("{\"parts\":["));
    const auto document = descriptor.document();
    EXPECT_EQ(document["schema"], 1);
    EXPECT_EQ(document["digest"], whole["digest"]);
    EXPECT_EQ(get("/v1/fernhill/kestrel/release/1.0.0").document()["version"], "1.0.0");
}

TEST_F(Publishing, PrivateReleasesAreSeenOnlyByTheirPublisher) {
    auto manifest = web_manifest("fernhill/kestrel", key, "secret");
    // A public release comes first, so that the channels and the list have something to show when
    // they pass over the private one.
    ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", key, web_manifest("fernhill/kestrel", key, "a")),
              201);
    manifest["visibility"] = "private";
    ASSERT_EQ(publish("fernhill/kestrel", "2.0.0", key, manifest), 201);

    // The answer is 404 and not a refusal of access, which would tell a stranger that the version
    // exists.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/2.0.0").status, 404);
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/2.0.0", bearer(key)).document()["visibility"],
              "private");
    // Never stable, never beta, never listed, never on the game site.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/stable").document()["version"], "1.0.0");
    // No preview was published, so beta answers with the stable release and not with the higher
    // private version.
    EXPECT_EQ(get("/v2/fernhill/kestrel/release/beta").document()["version"], "1.0.0");
    EXPECT_EQ(get("/v2/fernhill/kestrel/releases").document()["releases"].size(), 1u);
    EXPECT_EQ(get("/games/fernhill/kestrel?version=2.0.0").status, 404);
    // Without the key a private version is as unknown as one never published, also to the
    // signing policy; with it the policy is there.
    const auto hidden = refusal("GET", "/v2/fernhill/kestrel/signing?version=2.0.0");
    // 2.0.1 was never published. Its answer may differ from the one for 2.0.0 only in the version
    // the caller sent.
    const auto unknown = refusal("GET", "/v2/fernhill/kestrel/signing?version=2.0.1");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.error, "Unknown release fernhill/kestrel@2.0.0");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error, "Unknown release fernhill/kestrel@2.0.1");
    EXPECT_EQ(get("/v2/fernhill/kestrel/signing?version=2.0.0", bearer(key)).status, 200);
}

TEST_F(Publishing, TheCataloguePagesWithCursors) {
    // Three projects and a page size of 2 make a full page and a last page with one entry.
    for (const auto* name : {"alpha", "beta-run", "gamma"})
        ASSERT_EQ(publish(std::string("fernhill/") + name, "1.0.0", key,
                          web_manifest(std::string("fernhill/") + name, key, name)),
                  201);
    std::vector<std::string> seen;
    std::string cursor;
    // Two pages are enough; the bound of five makes a cursor that never ends fail the comparison
    // below instead of hanging the test.
    for (int page = 0; page < 5; ++page) {
        const auto answer = get("/v2/games?limit=2&after=" + cursor).document();
        for (const auto& game : answer["games"]) {
            seen.push_back(game["project"]);
            EXPECT_EQ(game["version"], "1.0.0");
        }
        // The last page has no string in next, and that is the sign to stop.
        if (!answer["next"].is_string())
            break;
        cursor = answer["next"];
    }
    // The order is by project name, and a project that was repeated or skipped at the page
    // boundary would show up here.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"fernhill/alpha", "fernhill/beta-run", "fernhill/gamma"}));
    // The limits 0 and 101 lie just outside the accepted range of 1 to 100. An empty limit is
    // refused although an empty after is fine, and so are repeated and unknown parameters and an
    // after that isn't a well-formed project name.
    for (const auto* bad : {"limit=0", "limit=101", "limit=1e3", "limit=", "after=Fern/x",
                            "after=a/b/c", "limit=1&limit=2", "cursor=x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(get(std::string("/v2/games?") + bad).status, 400);
    }
}

TEST_F(Publishing, ACatalogueEntryNamesThePlatformsOfItsNativeBuilds) {
    const json mac = upload("fernhill/orchard", key, "a bundle");
    const json linux = upload("fernhill/orchard", key, "a package");
    ASSERT_EQ(publish("fernhill/orchard", "1.0.0", key,
                      json{{"native_targets", {{"macos-aarch64", mac}, {"linux-x86_64", linux}}},
                           {"web", nullptr}}),
              201);
    ASSERT_EQ(publish("fernhill/web-only", "1.0.0", key,
                      web_manifest("fernhill/web-only", key, "web only")),
              201);
    const json catalogue = get("/v2/games?limit=100&after=").document();
    // Indexed by project so that the checks don't depend on the catalogue's order; at() throws and
    // fails the test if an entry is absent.
    std::map<std::string, json> entries;
    for (const auto& game : catalogue["games"])
        entries[game["project"].get<std::string>()] = game;
    // The platforms come back sorted by name, although the manifest lists macOS first.
    EXPECT_EQ(entries.at("fernhill/orchard")["native_targets"],
              json::array({"linux-x86_64", "macos-aarch64"}));
    // A project without native builds lacks the member altogether; it doesn't carry an empty list.
    EXPECT_FALSE(entries.at("fernhill/web-only").contains("native_targets"));
}

TEST_F(Publishing, TheGameSiteServesAReleasesWebBuildWithItsContentTypes) {
    // The keys are paths below the release's folder on the game site. One holds a space, which a
    // browser has to send as %20.
    const json files{{"index.html", upload("fernhill/kestrel", key, "<!doctype html>")},
                     {"js/game.js", upload("fernhill/kestrel", key, "let x = 1;")},
                     {"art/sky.png", upload("fernhill/kestrel", key, "\x89PNG")},
                     {"data/level one.json", upload("fernhill/kestrel", key, "{}")}};
    ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", key,
                      json{{"web", {{"files", files}}}, {"native", nullptr}}),
              201);
    const auto link = get("/games/fernhill/kestrel?version=1.0.0");
    EXPECT_EQ(link.status, 302);

    // httplib doesn't follow redirects unless told to, so the Location header can be read here.
    httplib::Client client("127.0.0.1", server->port());
    const auto redirect = client.Get("/games/fernhill/kestrel?version=1.0.0");
    ASSERT_TRUE(redirect);
    // The slash at the end matters: with it, a relative "js/game.js" in the page resolves inside
    // this version's folder and not beside it.
    EXPECT_EQ(redirect->get_header_value("Location"), "/games/fernhill/kestrel/1.0.0/");
    // The folder itself and its index.html give the same type, since the folder address serves
    // that page.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/games/fernhill/kestrel/1.0.0/", "text/html; charset=utf-8"},
        {"/games/fernhill/kestrel/1.0.0/index.html", "text/html; charset=utf-8"},
        {"/games/fernhill/kestrel/1.0.0/js/game.js", "text/javascript; charset=utf-8"},
        {"/games/fernhill/kestrel/1.0.0/art/sky.png", "image/png"},
        {"/games/fernhill/kestrel/1.0.0/data/level%20one.json", "application/json"},
    };
    for (const auto& [path, type] : expected) {
        SCOPED_TRACE(path);
        const auto answer = client.Get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), type);
        // Tells the browser to keep to the declared type instead of guessing one from the bytes,
        // so a wrong type above would break a game.
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(get("/games/fernhill/kestrel/1.0.0/missing.js").status, 404);
    // The game link takes version numbers only. The channel word is a bad request even though a
    // stable release exists, while a valid number that was never published is 404.
    EXPECT_EQ(get("/games/fernhill/kestrel?version=stable").status, 400);
    EXPECT_EQ(get("/games/fernhill/kestrel?version=2.0.0").status, 404);
}

}  // namespace
}  // namespace kivo::test
