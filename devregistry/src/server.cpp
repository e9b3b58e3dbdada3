#include "kivo_devregistry/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kivo::devregistry {

namespace {

void set_refusal(httplib::Response& response, int status, std::string_view message) {
    response.status = status;
    response.set_content(std::string("{\"error\":\"") + std::string(message) + "\"}",
                         "application/json");
    // The body was not read, so the connection cannot carry another request.
    response.set_header("Connection", "close");
}

// Body rules checked before any byte of the body is read: a declared length within the
// endpoint's cap, no chunked or compressed bodies (both would escape the cap).
httplib::Server::HandlerResponse check_body(Registry& registry, const httplib::Request& request,
                                            httplib::Response& response) {
    const bool has_body_method = request.method == "PUT" || request.method == "POST" ||
                                 request.method == "PATCH" || request.method == "DELETE";
    if (request.has_header("Transfer-Encoding")) {
        set_refusal(response, 411, "Send the body with Content-Length");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header("Content-Encoding") &&
        request.get_header_value("Content-Encoding") != "identity") {
        set_refusal(response, 415, "Compressed bodies are not accepted");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!request.has_header("Content-Length")) {
        if (!has_body_method)
            return httplib::Server::HandlerResponse::Unhandled;
        set_refusal(response, 411, "Content-Length is required");
        return httplib::Server::HandlerResponse::Handled;
    }
    const auto text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        request.get_header_value_count("Content-Length") != 1) {
        set_refusal(response, 400, "Malformed Content-Length");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!has_body_method && length > 0) {
        set_refusal(response, 400, "This request takes no body");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (length > Registry::body_cap(request.method, request.target)) {
        set_refusal(response, 413, "Request body too large");
        return httplib::Server::HandlerResponse::Handled;
    }
    // Only a namespace's own publisher may make the registry read a large body.
    if (length > small_body_cap &&
        !registry.authorises_upload(request.target, request.get_header_value("Authorization"))) {
        set_refusal(response, 401, "Publisher authorization required");
        response.set_header("WWW-Authenticate", "Bearer");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

Request request_of(const httplib::Request& from) {
    Request request;
    request.method = from.method;
    request.target = from.target;
    for (const auto& [name, value] : from.headers) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!request.headers.emplace(std::move(lower), value).second)
            request.repeated_header = true;
    }
    request.body = from.body;
    return request;
}

}  // namespace

bool loopback_host(std::string_view host) noexcept {
    return host == "127.0.0.1" || host == "localhost";
}

Result<std::unique_ptr<Server>> Server::start(Registry& registry, const std::string& host,
                                              int port) {
    if (!loopback_host(host))
        return std::unexpected(Error::input(
            "The development registry serves loopback only: use --host 127.0.0.1 or localhost"));
    if (port < 0 || port > 65535)
        return std::unexpected(Error::input("The port must be from 0 to 65535"));
    std::unique_ptr<Server> server(new Server());
    server->http_ = std::make_unique<httplib::Server>();
    auto& http = *server->http_;
    http.set_payload_max_length(blob_cap);
    // Small answers go out at once instead of waiting for the client's delayed ACK.
    http.set_tcp_nodelay(true);
    http.set_pre_routing_handler(
        [&registry](const httplib::Request& request, httplib::Response& response) {
            return check_body(registry, request, response);
        });
    const auto handler = [&registry](const httplib::Request& from, httplib::Response& to) {
        const auto answer = registry.handle(request_of(from));
        to.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            to.set_header(name, value);
        to.set_content(answer.body, answer.content_type);
    };
    http.Get(".*", handler);
    http.Put(".*", handler);
    http.Post(".*", handler);
    http.Delete(".*", handler);
    http.Patch(".*", handler);
    http.Options(".*", handler);
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            set_refusal(response, 500, "Internal error");
        });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            response.set_content("{\"error\":\"" + std::to_string(response.status) + "\"}",
                                 "application/json");
    });

    const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                                : (http.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0)
        return std::unexpected(Error::io(0, "Cannot listen on 127.0.0.1:" + std::to_string(port)));
    server->port_ = bound;
    server->base_url_ = "http://" + host + ":" + std::to_string(bound);
    server->thread_ = std::thread([&http] { http.listen_after_bind(); });
    // Stopping before the accept loop runs would leave it running for good.
    while (!http.is_running())
        std::this_thread::yield();
    return server;
}

Server::~Server() {
    stop();
}

void Server::stop() {
    if (http_)
        http_->stop();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace kivo::devregistry
