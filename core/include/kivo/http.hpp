#pragma once

#include "kivo/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {
class Cancellation;
}

namespace kivo::http {

enum class Method { Get, Put, Post };

/// One HTTP exchange to send through the agent.
struct Request {
    Method method = Method::Get;
    /// The whole URL, e.g. base URL + path.
    std::string url{};
    /// Extra request headers, name and value.
    std::vector<std::pair<std::string, std::string>> headers{};
    /// The request body, sent as is (an empty body is sent as "Content-Length: 0" for PUT
    /// and POST, and not at all for GET).
    std::string body{};
    /// When not empty, sent instead of `body`, straight from the caller's memory (which must
    /// stay as it is until `send` returns): uploads of large blobs need no copy of their own.
    std::span<const std::uint8_t> body_bytes{};
    /// The most answer-body bytes accepted; one more fails the request.
    std::uint64_t body_cap = 8 * 1024 * 1024;
    /// Collect the answer body in `Response::bytes` instead of `Response::body`, for bodies
    /// that are bytes rather than text (archives: one copy of them is enough).
    bool bytes_body = false;
    /// Told the body bytes received so far after every piece of the answer body (on the
    /// sending thread); empty for none.
    std::function<void(std::uint64_t received)> on_received{};
    /// Asked about once a second at least, and after every piece received: true stops the
    /// exchange at once (the `Http` error "aborted by the caller"). Empty for never.
    std::function<bool()> abort{};
    /// The most answer bytes per second to receive, 0 for no limit.
    std::uint64_t max_receive_speed = 0;
    /// The overall limit: connecting, sending, waiting and reading the whole answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

/// An answer whose status was below 400 (redirects are answers too: never followed).
struct Response {
    long status = 0;
    std::string body{};
    /// The body when the request asked for `bytes_body`.
    std::vector<std::uint8_t> bytes{};
};

/// The caps and time-outs the launcher uses.
inline constexpr std::uint64_t json_cap = 0x800000;       // registry reads
inline constexpr std::uint64_t publisher_cap = 0xa00000;  // publisher reads, signing policies

/// The shared HTTP agent: one connection pool (with DNS and TLS session caches) used safely
/// by every thread; copies share it. No redirects are followed, TLS is checked against the
/// root certificates compiled into the program, and statuses 400–599 are failures.
class Agent {
  public:
    Agent();

    /// Sends the request and reads the whole answer. Fails with an `Http` error:
    /// "http status: N" for 400–599, "the response body is larger than request limit: N"
    /// past the cap; a registry that cannot be found, refuses the connection or does not answer in
    /// time in one sentence naming its host ("The registry 127.0.0.1:9 cannot be reached: it
    /// may be down"); otherwise the transport's text.
    [[nodiscard]] Result<Response> send(const Request& request) const;

    /// The same, stopped by `cancellation` too (none: as above): once it is set, the exchange
    /// ends at the next ask of `Request::abort` (about once a second at least, even while the
    /// server says nothing) with the cancellation error, whatever the transfer made of it; a
    /// request cancelled before it starts is not sent.
    [[nodiscard]] Result<Response> send(const Request& request,
                                        const Cancellation* cancellation) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

/// Which failures another attempt of a request may cure.
enum class RetryOn {
    /// Transport I/O failures, time-outs and answer statuses 500–599.
    network,
    /// Those, and file and system (`Io`) failures as well.
    network_and_io,
};

/// True for the failures worth another attempt under `on`.
[[nodiscard]] bool retryable(const Error& error, RetryOn on = RetryOn::network_and_io) noexcept;

/// How a request is tried again: up to `attempts` sends, the first wait after the first
/// failure, each later wait `growth` times the one before, only after the failures `on`
/// names. Once `cancellation` is set (none: never) the request or the wait in progress ends
/// at once with the cancellation error.
struct RetryPolicy {
    int attempts = 3;
    std::chrono::milliseconds first_wait{250};
    int growth = 2;
    RetryOn on = RetryOn::network_and_io;
    const Cancellation* cancellation = nullptr;
};

/// Sends `request` under `policy`: the first success, the first failure that does not
/// qualify, or the failure of the last attempt.
[[nodiscard]] Result<Response> send_with_retries(const Agent& agent, const Request& request,
                                                 const RetryPolicy& policy);

/// The answer status of an "http status: N" failure, 0 for any other error.
[[nodiscard]] int failed_status(const Error& error) noexcept;

}  // namespace kivo::http
