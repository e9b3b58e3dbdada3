/*
 * Checks how the registry server behaves at the HTTP and file level: byte ranges, slow clients,
 * deadlines, Host and Origin rules, and file permissions. Transport publishes one page of 1000
 * known bytes, which the range test compares slices against and the other tests use as a served
 * game. Where a client library would hide or correct the behaviour in question, the tests write
 * raw bytes to a socket, through trickle here or raw in the fixture. The permission test stands
 * apart from the fixture, because it has to set the umask and the directory mode before the
 * registry opens.
 */
#include "registry_fixture.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Transport : public DevRegistry {
  protected:
    void SetUp() override {
        DevRegistry::SetUp();
        key = signup("fernhill");
        page.reserve(1000);
        // Each step adds one digit, so the page ends at exactly 1000 bytes and the byte at offset
        // n is the digit n % 10. Byte 995, for example, is 5.
        for (int i = 0; page.size() < 1000; ++i)
            page += std::to_string(i % 10);
        // The upload runs while the manifest is being built, so the blob is stored before the
        // release that names it is sent.
        ASSERT_EQ(publish("fernhill/kestrel", "1.0.0", key,
                          {{"web",
                            {{"files", {{"index.html", upload("fernhill/kestrel", key, page)}}}}}}),
                  201);
    }

    // A client that sends `head`, then one byte of `trickle` every 100 ms; the time until
    // the server ends the connection, or nothing when it is still open after `limit`.
    std::optional<std::chrono::milliseconds> trickle(int port, const std::string& head, char byte,
                                                     std::chrono::milliseconds limit) {
        const int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        // The clock starts before the head is sent, so the measured time covers the whole request
        // as the server sees it.
        const auto start = Clock::now();
        (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::optional<std::chrono::milliseconds> ended;
        while (Clock::now() - start < limit) {
            // The poll is both the 100 ms pause between bytes and the watch on the server.
            // Readable covers an answer as well as the end of the stream, and either counts as the
            // end; so does a failed send. When poll times out with 0, the next byte goes out.
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // SIGPIPE, which would end the test program.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0 || ::send(fd, &byte, 1, MSG_NOSIGNAL) < 0) {
                ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                break;
            }
        }
        ::close(fd);
        return ended;
    }

    std::string key;
    std::string page;
};

TEST_F(Transport, OneRangeAtMostIsServedAndSeveralGetTheWholeFileOnce) {
    httplib::Client client("127.0.0.1", server->port());
    const std::string path = "/games/fernhill/kestrel/1.0.0/index.html";
    const auto range = [&](const std::string& value) {
        return client.Get(path, httplib::Headers{{"Range", value}});
    };
    // Both ends of a range are inclusive, so 0-3 is four bytes.
    const auto first = range("bytes=0-3");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 206);
    EXPECT_EQ(first->body, page.substr(0, 4));
    EXPECT_EQ(first->get_header_value("Content-Range"), "bytes 0-3/1000");
    // A range without a start counts from the end: the last 10 of 1000 bytes begin at offset 990.
    const auto tail = range("bytes=-10");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, page.substr(990));
    // An end beyond the file is cut to the last byte, which leaves the five bytes 995 to 999.
    const auto open_end = range("bytes=995-5000");
    ASSERT_TRUE(open_end);
    EXPECT_EQ(open_end->body, page.substr(995));
    EXPECT_EQ(open_end->get_header_value("Content-Range"), "bytes 995-999/1000");
    // Offset 1000 is one past the last byte, so nothing can be served, and the answer gives the
    // size in place of a range.
    const auto past_end = range("bytes=1000-");
    ASSERT_TRUE(past_end);
    EXPECT_EQ(past_end->status, 416);
    EXPECT_EQ(past_end->get_header_value("Content-Range"), "bytes */1000");

    // 2,500 ranges of the whole file in a 7.5 KB header: answered once, whole.
    std::string many = "bytes=0-";
    for (int i = 1; i < 2500; ++i)
        many += ",0-";
    // The count of ranges decides, not their size or overlap: two short separate ranges get the
    // whole page with 200 just as the long list does. The trace shows 20 characters to keep that
    // list out of the output.
    for (const auto& value : {many, std::string("bytes=0-1,5-6"), std::string("bytes=0-1, 3-")}) {
        SCOPED_TRACE(value.substr(0, 20));
        const auto whole = range(value);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_EQ(whole->body, page);
    }
}

TEST_F(Transport, SixtyFourSlowClientsLeaveOrdinaryRequestsAnswered) {
    // The head announces 100 bytes of body and one follows, so the server is left waiting for the
    // other 99.
    const std::string head = "POST /v2/fernhill/kestrel/receipt HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server->port()) +
                             "\r\nX-Kivo-Transfer: " + std::string(32, 'a') +
                             "\r\nContent-Length: 100\r\n\r\nr";
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        // A partly sent head would leave the client in a different state from the one under test,
        // so the whole length must go out.
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);  // every slow client is being served by now
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(get("/v2/games").status, 200);
        // The slow sockets are still open here. A request that had to wait for one of them to
        // finish would miss this bound.
        EXPECT_LT(Clock::now() - start, 1s);
    }
    for (const int fd : slow)
        ::close(fd);
}

TEST_F(Transport, ARequestThatDoesNotArriveWholeInTimeIsCutOff) {
    // A second server on the same registry gets the short deadline, which leaves the fixture's
    // server with its defaults.
    auto strict = devregistry::Server::start(*registry, "127.0.0.1", 0,
                                             {.request_deadline = 500ms, .workers = 16});
    ASSERT_TRUE(strict) << strict.error().display();
    const int port = (*strict)->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // One byte every 100 ms is faster than any per-read time-out, in the headers or the body.
    const auto in_head = trickle(port, "GET /v2/games HTTP/1.1\r\n" + host, 'X', 5s);
    // At ten bytes a second the announced 1000 bytes would take about 100 seconds.
    const auto in_body = trickle(port,
                                 "POST /v2/fernhill/kestrel/receipt HTTP/1.1\r\n" + host +
                                     "Content-Length: 1000\r\n\r\n",
                                 'r', 5s);
    for (const auto& ended : {in_head, in_body}) {
        ASSERT_TRUE(ended.has_value());
        // The lower bound tells a cut at the 500 ms deadline from an immediate refusal and leaves
        // some room for timing. The upper bound is well under the 5 s after which trickle gives up
        // and returns nothing.
        EXPECT_GE(*ended, 400ms);
        EXPECT_LT(*ended, 2s);
    }
    // A client that keeps its connection between prompt requests is not cut off.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // The pauses put the fourth request at least 600 ms after the first. A 500 ms limit counted
    // from the start of the connection would have run out by then.
    for (int i = 0; i < 4; ++i) {
        const auto answer = client.Get("/v2/games");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(Transport, OnlyRequestsForThisServerAndChangesFromItsOwnOriginAreAnswered) {
    const auto port = std::to_string(server->port());
    // Unlike the fixture's request, this leaves the Host line to the caller. The text must bring
    // its own line end; an empty one gives a request with no Host at all.
    const auto with_host = [](const std::string& line, const std::string& host,
                              const std::string& headers = "") {
        return line + " HTTP/1.1\r\n" + host + "Connection: close\r\n" + headers + "\r\n";
    };
    const std::string misdirected = "This registry answers only for 127.0.0.1 and localhost";
    const std::string cross = "Cross-origin requests are not accepted";
    // A signup changes the registry, so it is the request on which the Origin rule is tested.
    const std::string signup_line = "POST /v2/publishers/probens/signup";
    const std::string no_body = "Content-Length: 0\r\n";
    // The first five cases and the last fail on the Host, with 421. The three signups carry the
    // right Host and fail on the Origin, with 403. An Origin has to match in scheme too, so https
    // on the same address and port is foreign.
    expect_answers({
        {"rebound name", with_host("GET /v2/games", "Host: evil.example:" + port + "\r\n"), 421,
         misdirected},
        {"another port", with_host("GET /v2/games", "Host: 127.0.0.1:1\r\n"), 421, misdirected},
        {"no port", with_host("GET /v2/games", "Host: localhost\r\n"), 421, misdirected},
        {"no host", with_host("GET /v2/games", ""), 421, misdirected},
        {"two hosts",
         with_host("GET /v2/games", "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n"), 421,
         misdirected},
        {"foreign page", request(signup_line, no_body + "Origin: http://evil.example\r\n"), 403,
         cross},
        {"opaque origin", request(signup_line, no_body + "Origin: null\r\n"), 403, cross},
        {"https twin", request(signup_line, no_body + "Origin: https://127.0.0.1:" + port + "\r\n"),
         403, cross},
        {"rebound game site",
         with_host("GET /games/fernhill/kestrel/1.0.0/", "Host: evil.example\r\n"), 421,
         misdirected},
    });
    // Nothing was claimed; the server's own names and origins are served.
    const std::vector<std::pair<std::string, int>> served = {
        {with_host("GET /v2/games", "Host: localhost:" + port + "\r\n"), 200},
        {with_host("GET /v2/games", "Host: LOCALHOST:" + port + "\r\n"), 200},
        {with_host("GET /games/fernhill/kestrel/1.0.0/", "Host: 127.0.0.1:" + port + "\r\n",
                   "Origin: http://evil.example\r\n"),
         200},
        {request(signup_line, no_body + "Origin: http://localhost:" + port + "\r\n"), 200},
    };
    // The last case signs up the namespace that the refused requests named, so it has to come
    // after them. The game page is served despite its foreign Origin because reading it changes
    // nothing.
    for (const auto& [bytes, status] : served)
        EXPECT_EQ(raw(bytes).status, status) << bytes;
}

TEST(RegistryFiles, AreOwnerOnlyWhateverTheUmaskAndTheDirectoryMode) {
    TempDir dir;
    const auto data = dir / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    // The mode given to mkdir is filtered by the umask; chmod sets exactly 0755 whatever the umask
    // was.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    // With a umask of 0 no permission bit is taken away, so a file created without an explicit
    // private mode would show up as too open. The umask belongs to the whole process and is put
    // back at the end.
    const mode_t saved = ::umask(0);
    {
        auto registry = devregistry::Registry::open(data);
        ASSERT_TRUE(registry) << registry.error().display();
        auto server = devregistry::Server::start(**registry, "127.0.0.1", 0);
        ASSERT_TRUE(server);
        httplib::Client client("127.0.0.1", (*server)->port());
        const auto signed_up = client.Post("/v2/publishers/fernhill/signup", "", "text/plain");
        ASSERT_TRUE(signed_up);
        const auto token = json::parse(signed_up->body)["token"].get<std::string>();
        // The upload makes the server write a blob file, whose mode is checked below.
        const auto uploaded = client.Put("/v2/fernhill/kestrel/blob/" + digest("<html>"),
                                         httplib::Headers{{"Authorization", "Bearer " + token}},
                                         "<html>", "application/octet-stream");
        ASSERT_TRUE(uploaded);
        EXPECT_EQ(uploaded->status, 200);
        const auto mode = [](const std::filesystem::path& path) {
            struct stat info {};
            EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
            return info.st_mode & 0777;
        };
        // The directory existed with 0755, so opening the registry has to tighten it, not just
        // create new ones privately.
        EXPECT_EQ(mode(data), 0700u);
        EXPECT_EQ(mode(data / "blobs"), 0700u);
        // These are checked while the registry is open, since SQLite normally removes the -wal and
        // -shm files when the last connection closes.
        for (const auto* name :
             {"registry.sqlite3", "registry.sqlite3-wal", "registry.sqlite3-shm"})
            EXPECT_EQ(mode(data / name), 0600u) << name;
        EXPECT_EQ(mode(data / "blobs" / digest("<html>")), 0600u);
    }
    ::umask(saved);
}

}  // namespace
}  // namespace kivo::test
