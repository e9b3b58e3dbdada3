#pragma once

#include "kivo/error.hpp"
#include "kivo_devregistry/registry.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kivo::devregistry {

/// True for the hosts the development registry may bind: it serves loopback only.
[[nodiscard]] bool loopback_host(std::string_view host) noexcept;

/// How the server copes with slow and numerous clients.
struct ServerLimits {
    /// The time one request has to arrive whole, headers and body, counted from the
    /// connection's start or the previous answer on it; a slower client is disconnected.
    std::chrono::milliseconds request_deadline{30'000};
    /// Connections served at once; more wait for a free worker.
    std::size_t workers = 256;
};

/// The registry on HTTP: listening on a loopback port on its own threads until stopped.
class Server {
  public:
    /// Binds `host` ("127.0.0.1" or "localhost") and `port` (0 picks a free one) and starts
    /// accepting connections; returns once it does. Fails with an `Input` error for any
    /// other host and with an `Io` error when the port cannot be bound.
    ///
    /// Only requests addressed to this server (a Host of 127.0.0.1 or localhost with its
    /// port) are answered, and changes only from its own origin or from clients that send no
    /// Origin: a web page elsewhere cannot use the registry, not even through DNS rebinding.
    [[nodiscard]] static Result<std::unique_ptr<Server>>
    start(Registry& registry, const std::string& host, int port, ServerLimits limits = {});

    /// The first half of `start`: binds and listens, serving nothing yet, so that a program
    /// can stop before it opens or seeds anything. A port another program listens on fails
    /// with the `Io` error "Port N is in use"; a port is never shared with another server.
    [[nodiscard]] static Result<std::unique_ptr<Server>> bind(const std::string& host, int port);
    /// The second half: answers `registry`'s requests from now on, on threads of its own.
    /// Once only.
    void serve(Registry& registry, ServerLimits limits = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    /// "http://HOST:PORT", without a trailing "/".
    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    [[nodiscard]] int port() const noexcept { return port_; }
    /// Stops accepting and waits for the listening thread; safe to call twice.
    void stop();

  private:
    Server() = default;

    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::string base_url_;
    int port_ = 0;
};

}  // namespace kivo::devregistry
