/*
 * Exercises the HTTP agent against small servers on the loopback interface, whose handlers echo,
 * count or delay what arrives so that the checks can see both ends of an exchange. A test
 * registers its handlers, starts the server, and only then builds URLs from its base address or
 * port. An answer holds either a response or an error, so the checks settle which one it is before
 * reading it. Handlers run beside the test thread, which is why counters are atomic and
 * collections have a mutex. The retry tests share a fixture whose server plays back a script of
 * statuses.
 */
#include "../support/http_server.hpp"
#include "kivo/cancel.hpp"
#include "kivo/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kivo::Error;
using kivo::http::Agent;
using kivo::http::Method;
using kivo::http::Request;
using kivo::test::LoopbackServer;
using namespace std::chrono_literals;

// Works only for errors of the Http alternative: std::get throws std::bad_variant_access on
// another one, which fails the calling test. The reference points into `error`, so it must not
// outlive it.
const Error::Http& http_error(const Error& error) {
    return std::get<Error::Http>(error.kind());
}

TEST(HttpAgent, ReadsAnswersAndSendsHeadersAndBodies) {
    LoopbackServer loopback;
    loopback.server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("hi " + req.get_header_value("X-Kivo-Installation"), "text/plain");
    });
    loopback.server.Put("/blob", [](const httplib::Request& req, httplib::Response& res) {
        // Echoes body, type, length and the presence of Expect, separated by bars, so one
        // comparison covers the whole request. libcurl can add "Expect: 100-continue" to a large
        // upload by itself; the "-" at the end shows that it was not sent.
        res.set_content(req.body + "|" + req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("Content-Length") + "|" +
                            (req.has_header("Expect") ? "expect" : "-"),
                        "text/plain");
    });
    loopback.server.Post("/receipt", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 204;
        res.set_header("X-Seen", req.has_header("Content-Type") ? "typed" : "untyped");
    });
    loopback.start();
    const Agent agent;

    auto hello = agent.send(
        {.url = loopback.base() + "/hello", .headers = {{"X-Kivo-Installation", "abc"}}});
    ASSERT_TRUE(hello) << hello.error().display();
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, "hi abc");

    // 2 << 20 is 2097152 bytes. The echo adds 35 more for the bars, the type, the seven digits of
    // the length and the "-", so the request raises its body cap to 4 << 20 = 4194304 to let the
    // answer through.
    const std::string big(2 << 20, 'b');
    auto put = agent.send({.method = Method::Put,
                           .url = loopback.base() + "/blob",
                           .headers = {{"Content-Type", "application/octet-stream"}},
                           .body = big,
                           .body_cap = 4 << 20});
    ASSERT_TRUE(put) << put.error().display();
    EXPECT_EQ(put->body, big + "|application/octet-stream|" + std::to_string(big.size()) + "|-");

    // With no body and no headers given, the echo is an empty body, an empty type, "0" and "-".
    // The "0" shows that a Content-Length was really sent, since an absent header would read as an
    // empty string.
    auto empty_put = agent.send({.method = Method::Put, .url = loopback.base() + "/blob"});
    ASSERT_TRUE(empty_put);
    EXPECT_EQ(empty_put->body, "||0|-");

    auto post = agent.send({.method = Method::Post, .url = loopback.base() + "/receipt"});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 204);
}

TEST(HttpAgent, FailedStatusesAndRedirects) {
    LoopbackServer loopback;
    loopback.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    loopback.server.Get("/busy",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    loopback.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        // No handler answers "/hello" on this server, so an agent that followed the redirect would
        // end with a 404 instead of the 302 expected below.
        res.set_redirect("/hello", 302);
        res.set_content("<html>moved</html>", "text/html");
    });
    loopback.start();
    const Agent agent;

    // The 1 MiB refusal is far over this cap of 16, yet the error must name the status and not the
    // size: a failed status takes precedence over the body cap.
    auto missing = agent.send({.url = loopback.base() + "/missing", .body_cap = 16});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "http status: 404");
    EXPECT_EQ(kivo::http::failed_status(missing.error()), 404);
    EXPECT_FALSE(kivo::http::retryable(missing.error()));
    // The start of a refusal is kept for its reason, whatever the cap of an answer.
    EXPECT_EQ(http_error(missing.error()).answer, std::string(4096, 'x'));

    auto busy = agent.send({.url = loopback.base() + "/busy"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "http status: 503");
    EXPECT_TRUE(kivo::http::retryable(busy.error()));

    // A redirect counts as an answer, not a failure: the caller gets the 302 and its body and
    // decides for itself what to do next.
    auto moved = agent.send({.url = loopback.base() + "/moved"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->body, "<html>moved</html>");
}

TEST(HttpAgent, BodiesAreCappedToTheByte) {
    LoopbackServer loopback;
    loopback.server.Get("/ten", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("0123456789", "text/plain");
    });
    loopback.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        // No length announced: the cap must hold while the body streams in.
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            // 64 pieces of 65536 bytes make 4 MiB in all. The cap of 100000 used below is passed
            // within the second piece, at 131072 bytes, long before the end. Checking is_writable
            // stops the loop once the client has gone.
            const std::string piece(64 << 10, 'z');
            for (int i = 0; i < 64 && sink.is_writable(); ++i)
                sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    loopback.start();
    const Agent agent;

    // The cap is inclusive: ten bytes pass a cap of 10, and the same ten fail a cap of 9.
    auto exact = agent.send({.url = loopback.base() + "/ten", .body_cap = 10});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, "0123456789");

    auto over = agent.send({.url = loopback.base() + "/ten", .body_cap = 9});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "the response body is larger than request limit: 9");
    // Sending the request again would bring the same oversized body, so this failure does not
    // qualify for a retry.
    EXPECT_FALSE(kivo::http::retryable(over.error()));

    auto streamed = agent.send({.url = loopback.base() + "/stream", .body_cap = 100000});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().display(), "the response body is larger than request limit: 100000");
}

TEST(HttpAgent, AnOversizedAnswerHeadIsReportedAsSuch) {
    LoopbackServer loopback;
    // Both shapes go well past the limit of 65536: a single value of 200 * 1024 = 204800 bytes, or
    // 2000 lines of at least 75 bytes each, over 150000 together. They must end in the same error
    // although no single line of the second shape is large.
    loopback.server.Get("/head", [](const httplib::Request& req, httplib::Response& res) {
        // One long header line (past libcurl's own buffer), or many ordinary ones.
        if (req.has_param("one"))
            res.set_header("X-Padding", std::string(200 * 1024, 'p'));
        else
            for (int i = 0; i < 2000; ++i)
                res.set_header("X-Padding-" + std::to_string(i), std::string(60, 'p'));
        res.set_content("{}", "application/json");
    });
    loopback.start();
    const Agent agent;
    for (const char* query : {"?one=1", "?many=1"}) {
        SCOPED_TRACE(query);
        auto answer = agent.send({.url = loopback.base() + "/head" + query});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(),
                  "the response header is larger than request limit: 65536");
        EXPECT_EQ(http_error(answer.error()).kind, Error::Http::Kind::TooLarge);
    }
}

TEST(HttpAgent, TimeOutsAndTransportFailuresAreRetryable) {
    LoopbackServer loopback;
    std::atomic<bool> release{false};
    loopback.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the answer for at most about 200 * 10 ms = 2 s, ten times the client's time-out of
        // 200 ms, and gives up sooner once `release` is set, so that the server can be stopped
        // without a long wait.
        for (int i = 0; i < 200 && !release; ++i)
            std::this_thread::sleep_for(10ms);
        res.set_content("late", "text/plain");
    });
    loopback.start();
    const Agent agent;

    auto stalled = agent.send({.url = loopback.base() + "/stall", .timeout = 200ms});
    // Set before the assertions, because a failing ASSERT leaves the test at once and the handler
    // would then keep sleeping.
    release = true;
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().display(),
              "The registry 127.0.0.1:" + std::to_string(loopback.port()) +
                  " did not answer in time");
    EXPECT_EQ(http_error(stalled.error()).kind, Error::Http::Kind::Timeout);
    EXPECT_TRUE(kivo::http::retryable(stalled.error()));

    // The port is read while the server runs. After the stop nothing listens there, so the
    // connection is refused, which is a transport failure and not a time-out.
    const int closed_port = loopback.port();
    loopback.stop();
    auto refused = agent.send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(http_error(refused.error()).kind, Error::Http::Kind::Transport)
        << refused.error().display();
    EXPECT_TRUE(kivo::http::retryable(refused.error()));
}

TEST(HttpAgent, ARegistryThatIsDownSaysSoInOneSentenceNamingItsHost) {
    LoopbackServer loopback;
    // Sends one byte every 100 ms and never calls done(), so the answer begins well within the 500
    // ms time-out but cannot finish. That separates "stopped answering during the transfer" from
    // the "did not answer in time" of a server that sends nothing.
    loopback.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            std::this_thread::sleep_for(100ms);
            return true;
        });
    });
    loopback.start();
    const std::string live = loopback.base();
    // Started and stopped only to obtain a port on which nothing listens any more.
    LoopbackServer closed;
    closed.start();
    const std::string refused_host = "127.0.0.1:" + std::to_string(closed.port());
    closed.stop();
    struct Case {
        std::string url;
        std::string text;
        Error::Http::Kind kind;
    };
    const Case cases[] = {
        {"http://" + refused_host + "/v2/games",
         "The registry " + refused_host + " cannot be reached: it may be down",
         Error::Http::Kind::Transport},
        // ".invalid" never resolves.
        {"http://kivo-registry.invalid:8080/v2/games",
         "The registry kivo-registry.invalid:8080 cannot be found: check its address and the "
         "network",
         Error::Http::Kind::Transport},
        {live + "/trickle",
         "The registry 127.0.0.1:" + std::to_string(loopback.port()) +
             " stopped answering during the transfer",
         Error::Http::Kind::Timeout},
    };
    const Agent agent;
    for (const auto& c : cases) {
        auto answer = agent.send({.url = c.url, .timeout = 500ms});
        ASSERT_FALSE(answer) << c.url;
        EXPECT_EQ(answer.error().display(), c.text);
        EXPECT_EQ(http_error(answer.error()).kind, c.kind) << c.url;
        // Whatever the kind, Transport or Timeout, the broader classification is the same: a
        // network failure.
        EXPECT_EQ(answer.error().failure_kind(), kivo::FailureKind::network) << c.url;
    }
}

// While the server says nothing, the agent still asks whether to stop (libcurl does at least
// about once a second): a cancellation ends the exchange at the next ask, and one set before
// a request keeps it from being sent at all.
TEST(HttpAgent, ACancellationEndsAnExchangeTheServerNeverAnswersAndSendsNoOther) {
    LoopbackServer loopback;
    // The handler below has no limit of its own and leaves its loop only when this is set, so the
    // test has to reach the line that sets it on every path.
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    loopback.server.Get("/silent", [&](const httplib::Request&, httplib::Response&) {
        ++requests;
        while (!release)
            std::this_thread::sleep_for(5ms);
    });
    loopback.start();
    const Agent agent;
    kivo::Cancellation cancellation;
    // A plain int is enough: the callback changes it during the exchange, and the test reads it
    // only after answer.get() has returned.
    int asked = 0;
    const Request silent{.url = loopback.base() + "/silent",
                         .abort =
                             [&] {
                                 // Asks while the server holds the request are counted.
                                 if (requests > 0 && ++asked == 3)
                                     cancellation.cancel();
                                 // The callback never asks for a stop itself, so the exchange can
                                 // only be ended by the cancellation it triggered on the third
                                 // ask.
                                 return false;
                             },
                         .timeout = 10min};
    auto answer = std::async(std::launch::async, [&] { return agent.send(silent, &cancellation); });
    // A bound for a hang only, far below the request's own time-out.
    if (answer.wait_for(30s) != std::future_status::ready)
        ADD_FAILURE() << "the cancellation did not end the exchange";
    // Runs even after the bound above has expired, which is why that check records a failure
    // without returning: the handler is let go first, and get() then has an exchange that can end.
    release = true;
    const auto ended = answer.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().failure_kind(), kivo::FailureKind::cancelled)
        << ended.error().display();
    // The count stays at the ask that cancelled: the agent did not ask again afterwards.
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(requests, 1);

    // The cancellation stays set after the first exchange, so passing it again stops this request
    // before it is sent, and the server's count remains 1.
    const auto unsent = agent.send({.url = loopback.base() + "/silent"}, &cancellation);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().failure_kind(), kivo::FailureKind::cancelled);
    EXPECT_EQ(requests, 1);
}

TEST(HttpAgent, TlsFailuresAndOtherSchemesAreNotRetried) {
    LoopbackServer loopback;
    loopback.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    loopback.start();
    const Agent agent;
    // A plain HTTP server cannot complete a TLS handshake.
    auto tls = agent.send(
        {.url = "https://127.0.0.1:" + std::to_string(loopback.port()) + "/", .timeout = 5s});
    ASSERT_FALSE(tls);
    EXPECT_FALSE(kivo::http::retryable(tls.error())) << tls.error().display();

    // The file normally exists on a Linux system, so the failure comes from the scheme and not
    // from a missing path.
    auto file = agent.send({.url = "file:///etc/passwd"});
    ASSERT_FALSE(file);
    EXPECT_FALSE(kivo::http::retryable(file.error()));
}

// Environment variables set for one test, and put back as they were after it.
class EnvironmentOverride {
  public:
    // Gives every listed name the same value and remembers what it held. List each name once: a
    // repeat would save the value already overridden and put that back last.
    EnvironmentOverride(std::initializer_list<const char*> names, const std::string& value) {
        for (const char* name : names) {
            const char* old = std::getenv(name);
            // The old value is copied into a string before setenv runs, because the pointer from
            // getenv may no longer be valid once the variable is changed.
            saved_.emplace_back(name,
                                old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    // A copy would restore the saved values a second time, possibly while the other object is
    // still meant to be in force.
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
    ~EnvironmentOverride() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

  private:
    // An empty optional means the variable was not set at all and has to be removed again, which
    // differs from one that was set to an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpAgent, ALoopbackRegistryIsReachedDirectlyWhateverTheProxySettings) {
    LoopbackServer registry;
    // Echoes the Authorization header, so the body proves both that the registry itself answered
    // and that the key arrived with the request.
    registry.server.Get("/v2/games", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("registry " + req.get_header_value("Authorization"), "text/plain");
    });
    registry.start();
    // A proxy that records what reaches it and answers everything with 502.
    LoopbackServer proxy;
    std::mutex mutex;
    std::vector<std::string> proxied;
    proxy.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // A client that goes through an HTTP proxy puts the whole URL in the request target, so an
        // entry shows which host was asked for as well as the key that came along.
        proxied.push_back(req.target + " " + req.get_header_value("Authorization"));
        res.status = 502;
        return httplib::Server::HandlerResponse::Handled;
    });
    proxy.start();
    // The proxy must already be started, since its address is the value. Both spellings are set
    // because libcurl reads http_proxy only in lower case but accepts the others in either.
    const EnvironmentOverride environment(
        {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"},
        proxy.base());
    // Replaces the exemptions the machine may list, which could keep loopback hosts away from the
    // proxy on their own and let the test pass without the agent doing anything.
    const EnvironmentOverride no_exceptions({"NO_PROXY", "no_proxy"}, "");
    const Agent agent;
    const std::string port = std::to_string(registry.port());
    const std::vector<std::pair<std::string, std::string>> key = {
        {"Authorization", "Bearer publisher-key"}};

    // Every name of this machine's loopback goes straight to it, the key with it.
    for (const std::string host : {"127.0.0.1", "localhost", "127.1", "LocalHost"}) {
        auto answer = agent.send(
            {.url = "http://" + host + ":" + port + "/v2/games", .headers = key, .timeout = 5s});
        ASSERT_TRUE(answer) << host << ": " << answer.error().display();
        EXPECT_EQ(answer->body, "registry Bearer publisher-key") << host;
    }
    // Nothing listens on these; what matters is that the proxy is not asked instead.
    for (const std::string host : {"127.0.0.2", "[::1]", "[::ffff:127.0.0.1]"})
        (void)agent.send({.url = "http://" + host + ":" + std::to_string(proxy.port() + 1) + "/",
                          .headers = key,
                          .timeout = 5s});
    {
        // The lock ends with this block: the proxy's handler takes the same mutex, so holding it
        // during the next request would block the answer until the time-out.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(proxied.empty()) << proxied.front();
    }

    // Any other host keeps the environment's proxy.
    auto elsewhere = agent.send({.url = "http://192.0.2.1/v2/games", .timeout = 5s});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().display(), "http status: 502");
    std::lock_guard lock(mutex);
    // The entry ends in a space because the target is followed by the Authorization value, and
    // this request carried none.
    EXPECT_EQ(proxied, std::vector<std::string>{"http://192.0.2.1/v2/games "});
}

TEST(HttpAgent, CopiesShareOnePoolAcrossThreads) {
    LoopbackServer loopback;
    std::atomic<int> served{0};
    std::mutex mutex;
    std::set<int> ports;  // one client port per connection
    loopback.server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            ports.insert(req.remote_port);
        }
        res.set_content(std::to_string(++served), "text/plain");
    });
    // The server keeps connections open, so only the client decides how many it makes.
    loopback.server.set_keep_alive_max_count(1000);
    loopback.start();
    const Agent agent;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Eight threads with 25 requests each make the 200 expected below. Every thread owns a copy of
    // the agent, so the copies are used at the same time.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([copy = agent, &loopback, &ok] {
            for (int i = 0; i < 25; ++i)
                if (copy.send({.url = loopback.base() + "/n"}))
                    ++ok;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(served, 200);

    // Copies on eight threads taking turns: each finds the connection the one before left in
    // the shared pool. Without it each request would open a connection of its own (40).
    ports.clear();
    std::mutex turn;
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([copy = agent, &loopback, &turn] {
            for (int i = 0; i < 5; ++i) {
                // Held for the whole exchange, so no two requests overlap and a connection is free
                // again before the next thread needs one.
                std::lock_guard mine(turn);
                EXPECT_TRUE(copy.send({.url = loopback.base() + "/n"}));
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(served, 240);
    // The 40 requests in turn may use two connections at most; `served` was not reset, hence 200 +
    // 40 = 240 above.
    EXPECT_LE(ports.size(), 2u);
}

// The runner that every retrying request goes through: a server answers the statuses of a
// script in turn (200 once it runs out) and counts what it was sent.
class RetriedRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        loopback.server.Get("/scripted", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            sent.push_back(std::chrono::steady_clock::now());
            // The request is recorded first, so sent.size() is its number counted from 1. With
            // {503, 500} the first gets statuses[0] = 503, the second statuses[1] = 500, and the
            // third is past the end and gets 200.
            res.status = sent.size() <= statuses.size() ? statuses[sent.size() - 1] : 200;
            res.set_content("done", "text/plain");
        });
        loopback.start();
    }

    kivo::Result<kivo::http::Response> send(const kivo::http::RetryPolicy& policy) {
        return kivo::http::send_with_retries(agent, {.url = loopback.base() + "/scripted"}, policy);
    }
    std::size_t requests() {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    LoopbackServer loopback;
    const Agent agent;
    // Guards `statuses` and `sent`, which the handler uses while the test thread may be changing
    // the script or counting requests.
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<std::chrono::steady_clock::time_point> sent;
};

TEST_F(RetriedRequests, OnlyQualifyingFailuresAreSentAgainUpToTheAttempts) {
    struct Case {
        std::vector<int> statuses;
        // Counts the first request too: four scripted 500s with 3 attempts give 3 requests, and
        // the last failure is what the caller sees.
        int attempts;
        // How many requests the server must have seen. For {409, 503} it is 1: a 409 does not
        // qualify, so the 503 is never reached.
        std::size_t requests;
        std::string outcome;  // the body, or the failure's text
    };
    const Case cases[] = {
        {{503, 500}, 3, 3, "done"},
        {{404}, 3, 1, "http status: 404"},
        {{409, 503}, 3, 1, "http status: 409"},
        {{500, 500, 500, 500}, 3, 3, "http status: 500"},
        {{500, 500, 500, 500}, 4, 4, "http status: 500"},
        {{503}, 1, 1, "http status: 503"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            statuses = c.statuses;
            // Clearing the record also rewinds the script, because the handler picks a status by
            // the number of recorded requests.
            sent.clear();
        }
        const auto answer = send({.attempts = c.attempts, .first_wait = 1ms});
        EXPECT_EQ(answer ? answer->body : answer.error().display(), c.outcome);
        EXPECT_EQ(requests(), c.requests) << c.outcome;
    }
}

TEST_F(RetriedRequests, EachWaitGrowsByTheFactor) {
    statuses = {503, 503, 503};
    const auto answer = send({.attempts = 4, .first_wait = 40ms, .growth = 3});
    ASSERT_TRUE(answer) << answer.error().display();
    // Has to hold before sent[3] is read: three 503s and the 200 that follows them. The gaps are
    // checked only from below, since a busy machine can lengthen them but not shorten a wait.
    ASSERT_EQ(requests(), 4U);
    // At least the waits of the policy lie between the requests: 40, 120 and 360 ms.
    EXPECT_GE(sent[1] - sent[0], 40ms);
    EXPECT_GE(sent[2] - sent[1], 120ms);
    EXPECT_GE(sent[3] - sent[2], 360ms);
}

TEST_F(RetriedRequests, ACancellationEndsTheWaitAtOnce) {
    statuses = {503};
    kivo::Cancellation cancellation;
    auto answer = std::async(std::launch::async, [&] {
        // A single 503 is enough to start the wait, and ten minutes is so long that the answer can
        // only arrive in time if the cancellation interrupts it.
        return send({.first_wait = 10min, .cancellation = &cancellation});
    });
    // Cancelling earlier could keep the first request from being sent, and the count of 1 below
    // would then fail.
    while (requests() == 0)
        std::this_thread::sleep_for(1ms);
    cancellation.cancel();
    // A bound for a hang only, far below the wait.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready)
        << "the cancellation did not end the wait";
    const auto ended = answer.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().failure_kind(), kivo::FailureKind::cancelled);
    EXPECT_EQ(ended.error().display(), "Install cancelled");
    EXPECT_EQ(requests(), 1U);
}

TEST(RetryOn, FileAndSystemFailuresQualifyOnlyWhenAsked) {
    using kivo::http::RetryOn;
    // The same error qualifies or not depending on the second argument, so a caller has to opt in
    // to retrying file and system failures.
    const Error io = Error::io(EIO);
    EXPECT_TRUE(kivo::http::retryable(io, RetryOn::network_and_io));
    EXPECT_FALSE(kivo::http::retryable(io, RetryOn::network));
    const Error timeout = Error::http("timeout: connect", Error::Http::Kind::Timeout);
    EXPECT_TRUE(kivo::http::retryable(timeout, RetryOn::network));
    EXPECT_TRUE(kivo::http::retryable(timeout, RetryOn::network_and_io));
    // A plain message is neither a network nor a system failure, so even the wider setting does
    // not retry it.
    EXPECT_FALSE(kivo::http::retryable(Error::message("no"), RetryOn::network_and_io));
}

}  // namespace
