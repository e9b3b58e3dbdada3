#pragma once

#include "kivo/error.hpp"
#include "kivo_devregistry/store.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::devregistry {

/// The largest body of a request whose route takes no body of its own (blobs and release
/// manifests have the caps of the protocol limits).
inline constexpr std::uint64_t small_body_cap = 4096;

/// One HTTP request as the registry sees it.
struct Request {
    std::string method;  // "GET", "HEAD", "PUT", "POST", …
    /// The request target exactly as sent: path and query, still percent-encoded.
    std::string target;
    /// Header names in lower case.
    std::map<std::string, std::string> headers;
    /// True when a header name came twice; such requests are refused.
    bool repeated_header = false;
    std::string body;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// The registry's answer.
struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// Whether an installation falls into a rollout's share: a fixed bucket from 0 to 9999
/// derived from the project, the candidate and the installation id, compared with the share.
/// Raising the share only ever adds installations.
[[nodiscard]] bool in_rollout_share(std::string_view project, std::string_view candidate,
                                    std::string_view installation, std::int64_t basis_points);

/// The whole registry protocol, the publisher accounts and the game site, over one store.
/// `handle` may be called from many threads at once.
class Registry {
  public:
    /// Opens the store under `data_directory`.
    [[nodiscard]] static Result<std::unique_ptr<Registry>>
    open(const std::filesystem::path& data_directory);

    /// The largest body the request may carry, judged from its method and target before the
    /// body is read: its route's, or `small_body_cap` when none answers it.
    [[nodiscard]] static std::uint64_t body_cap(std::string_view method, std::string_view target);
    /// The largest body any route takes.
    [[nodiscard]] static std::uint64_t largest_body_cap();

    /// True when `authorization` is the bearer key of the namespace that `target` (an upload
    /// path "/v2/NAMESPACE/…") writes to. Lets large bodies be refused before they are read.
    [[nodiscard]] bool authorises_upload(std::string_view target, std::string_view authorization);

    /// Answers one request; failures become 4xx or 5xx answers with {"error": text}.
    [[nodiscard]] Response handle(const Request& request);

  private:
    explicit Registry(Store store) : store_(std::move(store)) {}

    std::mutex mutex_;  // one writer or reader of the store at a time
    Store store_;

    friend class Handler;
};

}  // namespace kivo::devregistry
