#include "kivo_devregistry/server.hpp"

#include "connections.hpp"
#include "range.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace kivo::devregistry {

namespace {

void set_refusal(httplib::Response& response, int status, std::string_view message) {
    response.status = status;
    response.set_content(std::string("{\"error\":\"") + std::string(message) + "\"}",
                         "application/json");
    // The body was not read, so the connection cannot carry another request.
    response.set_header("Connection", "close");
}

std::string lowercase(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool own_authority(const std::string& authority, int port) {
    const auto text = lowercase(authority);
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.substr(colon + 1) != std::to_string(port))
        return false;
    const std::string_view host = std::string_view(text).substr(0, colon);
    return host == "127.0.0.1" || host == "localhost";
}

// A web page on another origin reaches a loopback server too: by sending requests from the
// browser, or through DNS rebinding (a name of its own that resolves to 127.0.0.1, so that the
// browser takes the registry for that page's origin). Only requests addressed to this server
// are answered, and changes only from its own origin or from clients that send no Origin.
httplib::Server::HandlerResponse check_origin(const httplib::Request& request,
                                              httplib::Response& response, int port) {
    if (request.get_header_value_count("Host") != 1 ||
        !own_authority(request.get_header_value("Host"), port)) {
        set_refusal(response, 421, "This registry answers only for 127.0.0.1 and localhost");
        return httplib::Server::HandlerResponse::Handled;
    }
    const bool reads =
        request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
    if (!reads && request.has_header("Origin")) {
        const auto origin = request.get_header_value("Origin");
        if (request.get_header_value_count("Origin") != 1 || !origin.starts_with("http://") ||
            !own_authority(origin.substr(7), port)) {
            set_refusal(response, 403, "Cross-origin requests are not accepted");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Answers a Range header: one range at most, never a multipart body (see `choose_range`).
void answer_range(const httplib::Request& request, Response& answer) {
    if (answer.status != 200 || (request.method != "GET" && request.method != "HEAD") ||
        request.get_header_value_count("Range") != 1)
        return;
    const auto size = answer.body.size();
    const auto choice = choose_range(request.get_header_value("Range"), size);
    if (choice.kind == RangeChoice::part) {
        answer.status = 206;
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(choice.first) + "-" +
                                                         std::to_string(choice.last) + "/" +
                                                         std::to_string(size));
        answer.body = answer.body.substr(choice.first, choice.last - choice.first + 1);
    } else if (choice.kind == RangeChoice::unsatisfiable) {
        answer.status = 416;
        answer.content_type = "application/json";
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        answer.body = "{\"error\":\"Range not satisfiable\"}";
    }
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

namespace {

// One listener per port: no SO_REUSEPORT (the library's default), which lets a second
// server bind the same port and the kernel split connections between the two. SO_REUSEADDR
// still lets a restarted registry take its port while old connections wait out TIME_WAIT.
void listener_options(socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why 127.0.0.1:PORT cannot be bound, asked again with a socket of our own (the library
// keeps the reason to itself).
int bind_error(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    listener_options(probe);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(probe);
    return error;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(const std::string& host, int port) {
    if (!loopback_host(host))
        return std::unexpected(Error::input(
            "The development registry serves loopback only: use --host 127.0.0.1 or localhost"));
    if (port < 0 || port > 65535)
        return std::unexpected(Error::input("The port must be from 0 to 65535"));
    std::unique_ptr<Server> server(new Server());
    server->http_ = std::make_unique<httplib::Server>();
    auto& http = *server->http_;
    http.set_payload_max_length(Registry::largest_body_cap());
    // Small answers go out at once instead of waiting for the client's delayed ACK. The
    // library applies this when it makes the listening socket, so it comes before the bind.
    http.set_tcp_nodelay(true);
    int listening = -1;
    http.set_socket_options([&listening](socket_t socket) {
        listener_options(socket);
        listening = socket;
    });
    const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                                : (http.bind_to_port("127.0.0.1", port) ? port : -1);
    http.set_socket_options(listener_options);
    if (bound <= 0) {
        if (port != 0 && bind_error(port) == EADDRINUSE)
            return std::unexpected(
                Error::io(EADDRINUSE, "Port " + std::to_string(port) + " is in use"));
        return std::unexpected(Error::io(0, "Cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    // The library listens with a backlog of 5: a burst of connections (a browser opening a
    // game, a crowd of slow clients) would have to wait for the client's SYN retries.
    if (listening >= 0)
        ::listen(listening, SOMAXCONN);
    server->port_ = bound;
    server->base_url_ = "http://" + host + ":" + std::to_string(bound);
    return server;
}

void Server::serve(Registry& registry, ServerLimits limits) {
    auto& http = *http_;
    Server& self = *this;
    http.set_pre_routing_handler(
        [&registry, &self](const httplib::Request& request, httplib::Response& response) {
            if (check_origin(request, response, self.port_) ==
                httplib::Server::HandlerResponse::Handled)
                return httplib::Server::HandlerResponse::Handled;
            return check_body(registry, request, response);
        });
    const auto handler = [&registry](const httplib::Request& from, httplib::Response& to) {
        Connections::request_arrived();
        // The library cuts the body for a Range header by itself and answers several ranges
        // as a multipart body, each part up to the whole body: a few bytes of header could
        // ask for gigabytes. Its request is not const where it lives; ranges are answered
        // by `answer_range` instead.
        const_cast<httplib::Request&>(from).ranges.clear();
        auto answer = registry.handle(request_of(from));
        answer_range(from, answer);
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
    http.set_logger(
        [](const httplib::Request&, const httplib::Response&) { Connections::answer_sent(); });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            response.set_content("{\"error\":\"" + std::to_string(response.status) + "\"}",
                                 "application/json");
    });
    http.new_task_queue = [bound = port_, limits] {
        return new Connections(bound, limits.workers, limits.request_deadline);
    };
    thread_ = std::thread([&http] { http.listen_after_bind(); });
    // Stopping before the accept loop runs would leave it running for good.
    while (!http.is_running())
        std::this_thread::yield();
}

Result<std::unique_ptr<Server>> Server::start(Registry& registry, const std::string& host, int port,
                                              ServerLimits limits) {
    auto server = KIVO_TRY(bind(host, port));
    server->serve(registry, limits);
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
