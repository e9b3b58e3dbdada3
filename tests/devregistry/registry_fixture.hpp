#pragma once

#include "../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/http.hpp"
#include "kivo_devregistry/registry.hpp"
#include "kivo_devregistry/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kivo::test {

using nlohmann::json;

/// A real development registry on a free loopback port with its data in a temporary
/// directory, and the shared HTTP agent to talk to it.
class DevRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = devregistry::Registry::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().display();
        registry = std::move(*opened);
        auto started = devregistry::Server::start(*registry, "127.0.0.1", 0);
        ASSERT_TRUE(started) << started.error().display();
        server = std::move(*started);
    }

    [[nodiscard]] std::string base() const { return server->base_url(); }

    /// The answer status, whether the agent reports success or an "http status" failure.
    struct Answer {
        int status = 0;
        std::string body;
        [[nodiscard]] json document() const { return json::parse(body); }
    };

    Answer send(http::Method method, const std::string& path, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto answer = agent.send({.method = method,
                                  .url = base() + path,
                                  .headers = std::move(headers),
                                  .body = std::move(body),
                                  .body_cap = 80u << 20,
                                  .timeout = std::chrono::seconds(10)});
        if (answer)
            return {static_cast<int>(answer->status), std::move(answer->body)};
        const int status = http::failed_status(answer.error());
        EXPECT_NE(status, 0) << answer.error().display();
        return {status, {}};
    }
    Answer get(const std::string& path,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        return send(http::Method::Get, path, "", std::move(headers));
    }
    static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }

    /// Claims the namespace and returns its publisher key.
    std::string signup(const std::string& name_space) {
        const auto answer = send(http::Method::Post, "/v2/publishers/" + name_space + "/signup");
        EXPECT_EQ(answer.status, 200);
        return answer.document()["token"].get<std::string>();
    }

    /// Uploads the bytes as a blob of the project; returns its blob record.
    json upload(const std::string& project, const std::string& token, const std::string& bytes) {
        const auto answer = send(http::Method::Put, "/v2/" + project + "/blob/" + digest(bytes),
                                 bytes, bearer(token));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json{{"digest", digest(bytes)}, {"size", bytes.size()}};
    }

    /// Sends a release manifest; returns the answer status.
    int publish(const std::string& project, const std::string& version, const std::string& token,
                const json& manifest, bool promote = true) {
        return send(http::Method::Put,
                    "/v2/" + project + "/release/" + version + (promote ? "" : "?promote=0"),
                    manifest.dump(), bearer(token))
            .status;
    }

    /// A web release manifest whose index.html holds `text`.
    json web_manifest(const std::string& project, const std::string& token,
                      const std::string& text) {
        return json{{"native", nullptr},
                    {"metadata", {{"title", "Game " + text}}},
                    {"web", {{"files", {{"index.html", upload(project, token, text)}}}}}};
    }

    /// Claims "fernhill" and publishes fernhill/kestrel 1.0.0 (made stable), 1.1.0 and 2.0.0
    /// as web releases; returns the publisher key.
    std::string kestrel_releases() {
        const auto key = signup("fernhill");
        for (const auto* version : {"1.0.0", "1.1.0", "2.0.0"})
            EXPECT_EQ(publish("fernhill/kestrel", version, key,
                              web_manifest("fernhill/kestrel", key, version),
                              std::string(version) == "1.0.0"),
                      201);
        return key;
    }

    /// A request as raw bytes, addressed to this server and closing its connection.
    std::string request(const std::string& line, const std::string& headers = "",
                        const std::string& body = "") const {
        return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    }

    /// An answer's status and the text of its {"error": …} body, if it has one.
    struct Refusal {
        int status = 0;
        std::string error;
    };

    /// Sends raw bytes on a fresh connection to `port` (this server's by default) and reads
    /// the answer; status 0 when the server closed the connection without one.
    Refusal raw(const std::string& bytes, int port = 0) const {
        const int fd = connect_to(port == 0 ? server->port() : port);
        if (fd < 0)
            return {-1, {}};
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A server that neither answers nor closes counts as 0.
        const timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        char buffer[4096];
        for (ssize_t got; !complete(answer) && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12)
            return {0, {}};
        const auto head_end = answer.find("\r\n\r\n");
        const auto body = json::parse(answer.substr(head_end + 4), nullptr, false);
        return {std::stoi(answer.substr(9, 3)),
                body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""};
    }

    /// The status of the answer to raw bytes; see `raw`.
    int raw_status(const std::string& bytes) const { return raw(bytes).status; }

    /// One raw request and the answer it must get.
    struct RawCase {
        const char* what;
        std::string bytes;
        int status;
        std::string error;
    };

    /// Sends each case on a connection of its own and checks its answer, and that the server
    /// goes on serving.
    void expect_answers(const std::vector<RawCase>& cases) {
        for (const auto& [what, bytes, status, error] : cases) {
            SCOPED_TRACE(what);
            const auto answer = raw(bytes);
            EXPECT_EQ(answer.status, status);
            EXPECT_EQ(answer.error, error);
            EXPECT_EQ(get("/v2/games").status, 200);
        }
    }

    /// Sends a request with a plain HTTP client, which keeps the body of a refusal.
    Refusal refusal(const std::string& method, const std::string& path,
                    const std::string& body = "", const httplib::Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", server->port());
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = headers;
        request.body = body;
        const auto answer = client.send(request);
        if (!answer)
            return {0, {}};
        const auto document = json::parse(answer->body, nullptr, false);
        return {answer->status, document.is_object() && document.contains("error")
                                    ? document["error"].get<std::string>()
                                    : ""};
    }

    /// A connected TCP socket to the loopback port, or -1.
    static int connect_to(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // True once the text holds the head of an answer and the whole body it announces.
    static bool complete(const std::string& answer) {
        const auto head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return false;
        std::size_t length = 0;
        const auto at = answer.find("Content-Length: ");
        if (at != std::string::npos && at < head_end)
            length = std::stoul(answer.substr(at + 16));
        return answer.size() >= head_end + 4 + length;
    }

    TempDir dir;
    std::unique_ptr<devregistry::Registry> registry;
    std::unique_ptr<devregistry::Server> server;
    http::Agent agent;
};

}  // namespace kivo::test
