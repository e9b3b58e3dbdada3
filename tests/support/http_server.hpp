#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace kivo::test {

/// A cpp-httplib server on a free loopback port, listening on its own thread until dropped.
/// Register handlers on `server` before calling `start()`.
class LoopbackServer {
  public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("no free loopback port");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // Stopping before the accept loop runs would leave it running for good.
        while (!server.is_running())
            std::this_thread::yield();
    }
    void stop() {
        server.stop();
        if (thread_.joinable())
            thread_.join();
    }

    [[nodiscard]] int port() const noexcept { return port_; }
    /// "http://127.0.0.1:PORT", no trailing slash.
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Server server;

  private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace kivo::test
