#include "kivo/http.hpp"
#include "kivo/cancel.hpp"
#include "kivo/url.hpp"
#include "kivo/version.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

namespace kivo::http {

extern const unsigned char ca_bundle[];
extern const std::size_t ca_bundle_size;

namespace {

using Kind = Error::Http::Kind;

constexpr const char* user_agent = kivo::user_agent;
constexpr std::uint64_t max_reserved_body = std::uint64_t{1} << 27;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The most bytes kept of the answer body of a refused request: enough for a registry's
// reason, never more.
constexpr std::size_t refusal_cap = 4096;

// The most header bytes an answer may carry, below libcurl's own limit on one header line so
// that an oversized head is reported as such and not as libcurl's "Out of memory".
constexpr std::size_t header_cap = 64 * 1024;

// What one transfer collects while it runs.
struct Transfer {
    CURL* easy;
    std::uint64_t cap;
    bool as_bytes;
    const std::function<void(std::uint64_t)>* on_received = nullptr;
    const std::function<bool()>* abort = nullptr;
    std::uint64_t max_speed = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string body{};
    std::vector<std::uint8_t> bytes{};
    std::string refusal{};  // the start of the body of a failed status
    bool over_cap = false;
    std::size_t header_bytes = 0;
    bool head_complete = false;  // the blank line after the last header was seen
    bool head_over_cap = false;

    [[nodiscard]] std::size_t size() const { return as_bytes ? bytes.size() : body.size(); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.header_bytes += length;
    if (transfer.header_bytes > header_cap) {
        transfer.head_over_cap = true;
        return 0;  // aborts the transfer
    }
    // Interim answers (100 Continue) end with a blank line too; the final one starts the body.
    transfer.head_complete = length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n');
    if (transfer.head_complete)
        transfer.header_bytes = 0;
    return length;
}

// Holds the receiving thread until the body so far is within the speed limit: the socket's
// buffers then fill and the sender slows down. Waits in short steps so that an abort is
// still seen within a tenth of a second; false when it was.
bool pace(const Transfer& transfer) {
    if (transfer.max_speed == 0)
        return true;
    using namespace std::chrono;
    const auto due =
        transfer.started +
        duration_cast<steady_clock::duration>(duration<double>(
            static_cast<double>(transfer.size()) / static_cast<double>(transfer.max_speed)));
    for (auto now = steady_clock::now(); now < due; now = steady_clock::now()) {
        if (transfer.abort != nullptr && *transfer.abort && (*transfer.abort)())
            return false;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(due - now, milliseconds(50)));
    }
    return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // Of a failed status only the start of the body is kept, where a registry says why; the
    // status is the answer, and the rest is not waited for.
    if (status >= 400) {
        const std::size_t room = refusal_cap - std::min(refusal_cap, transfer.refusal.size());
        transfer.refusal.append(data, std::min(room, length));
        return length <= room ? length : 0;
    }
    if (transfer.size() + length > transfer.cap) {
        transfer.over_cap = true;
        return 0;  // aborts the transfer
    }
    if (transfer.as_bytes)
        transfer.bytes.insert(transfer.bytes.end(), data, data + length);
    else
        transfer.body.append(data, length);
    if (transfer.on_received != nullptr && *transfer.on_received)
        (*transfer.on_received)(transfer.size());
    return pace(transfer) ? length : 0;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& abort = *static_cast<const std::function<bool()>*>(user);
    return abort() ? 1 : 0;
}

// Where the transfer was when the time-out struck.
std::string timeout_phase(CURL* easy) {
    curl_off_t connected = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0)
        return "connect";
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status == 0 ? "response" : "body";
}

// The host (and port, when it is not the scheme's) a request went to, as a person names a
// registry; the URL itself when it does not parse.
std::string host_of(const std::string& url) {
    const auto parsed = url::Url::parse(url);
    if (!parsed)
        return url;
    const std::string origin = parsed->origin();
    const auto at = origin.find("://");
    return at == std::string::npos ? origin : origin.substr(at + 3);
}

// A registry that cannot be reached or does not answer, in one sentence that names it, in
// place of the HTTP client's own text; empty for every other failure.
std::string unreachable_text(CURLcode code, const std::string& host, std::string_view phase) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "The registry " + host + " cannot be found: check its address and the network";
    case CURLE_COULDNT_CONNECT:
        return "The registry " + host + " cannot be reached: it may be down";
    case CURLE_OPERATION_TIMEDOUT:
        if (phase == "body")
            return "The registry " + host + " stopped answering during the transfer";
        return "The registry " + host + " did not answer in time";
    default:
        return {};
    }
}

Kind transport_kind(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return Kind::Transport;
    default:
        return Kind::Other;
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The connection pool, DNS cache and TLS sessions that every copy of the agent shares. They,
// and libcurl with its TLS library, are set up by the first request: an action that never
// goes to the network does not pay for reading the TLS configuration.
struct Agent::Shared {
    std::once_flag once;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (share != nullptr)
            curl_share_cleanup(share);
    }

    CURLSH* handle() {
        std::call_once(once, [this] {
            global_init();
            share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return share;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

Agent::Agent() : shared_(std::make_shared<Shared>()) {}

namespace {

using Headers = std::unique_ptr<curl_slist, ListDeleter>;

// Sets the easy handle up for `request`: the shared pool, the trust and proxy rules, the
// callbacks that fill `transfer`, the method, the body and the headers (returned: they must
// outlive the transfer).
Headers configure(CURL* handle, CURLSH* share, const Request& request, Transfer& transfer,
                  char* detail, curl_blob& roots) {
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    // The compiled-in roots are the only ones: libcurl would otherwise also trust the CA
    // file and directory it was built with (on Debian every CA under /etc/ssl/certs).
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    // A registry on this machine is reached directly, whatever http_proxy, ALL_PROXY and the
    // rest say (an empty proxy overrides them all): a proxy would see its plain-text traffic,
    // a publisher's key included. Every other host keeps the environment's proxy, through
    // which TLS runs end to end.
    if (const auto url = url::Url::parse(request.url); url && url::loopback_host(url->host()))
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (request.abort) {
        // libcurl calls it at least once a second even while nothing arrives.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request.abort);
    }

    bool has_content_type = false;
    Headers headers;
    auto add_header = [&headers](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : request.headers) {
        if (curl_strequal(name.c_str(), "Content-Type"))
            has_content_type = true;
        add_header(name + ": " + value);
    }
    switch (request.method) {
    case Method::Get:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Put:
    case Method::Post:
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST,
                         request.method == Method::Put ? "PUT" : "POST");
        {
            const auto body = request.body_bytes.empty() ? std::as_bytes(std::span(request.body))
                                                         : std::as_bytes(request.body_bytes);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
        }
        // curl would otherwise label every body as a form and wait for "100 Continue".
        if (!has_content_type)
            add_header("Content-Type:");
        add_header("Expect:");
        break;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    return headers;
}

// What the finished transfer amounts to: the answer, or the failure in the order a caller
// is told about it (a cap before a status, a status before the transport's complaint).
Result<Response> classify(CURLcode code, CURL* handle, const Request& request, Transfer& transfer,
                          const char* detail) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    // libcurl refuses one header line longer than its own buffer as running out of memory,
    // before the line reaches `on_header`.
    if (transfer.head_over_cap || (code == CURLE_OUT_OF_MEMORY && !transfer.head_complete))
        return std::unexpected(Error::http("the response header is larger than request limit: " +
                                               std::to_string(header_cap),
                                           Kind::TooLarge));
    if (transfer.over_cap)
        return std::unexpected(Error::http("the response body is larger than request limit: " +
                                               std::to_string(request.body_cap),
                                           Kind::TooLarge));
    if (status >= 400 && status <= 599)
        return std::unexpected(Error::http("http status: " + std::to_string(status), Kind::Status,
                                           static_cast<int>(status), std::move(transfer.refusal)));
    if (code == CURLE_ABORTED_BY_CALLBACK ||
        (code == CURLE_WRITE_ERROR && request.abort && request.abort()))
        return std::unexpected(Error::http("aborted by the caller"));
    if (code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Error::http(
            unreachable_text(code, host_of(request.url), timeout_phase(handle)), Kind::Timeout));
    if (auto down = unreachable_text(code, host_of(request.url), {}); !down.empty())
        return std::unexpected(Error::http(std::move(down), transport_kind(code)));
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        if (detail[0] != '\0')
            text += std::string(": ") + detail;
        return std::unexpected(Error::http(std::move(text), transport_kind(code)));
    }
    return Response{status, std::move(transfer.body), std::move(transfer.bytes)};
}

}  // namespace

Result<Response> Agent::send(const Request& request) const {
    CURLSH* const share = shared_->handle();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(Error::http("could not start an HTTP request"));
    CURL* handle = easy.get();
    Transfer transfer{
        handle,         request.body_cap,         request.bytes_body, &request.on_received,
        &request.abort, request.max_receive_speed};
    // Byte bodies are archives whose size the caller knows: room for all of it at once, so
    // growing never holds two copies. Untouched room costs address space, not memory.
    if (request.bytes_body && request.body_cap <= max_reserved_body)
        transfer.bytes.reserve(request.body_cap);
    char detail[CURL_ERROR_SIZE] = {};
    curl_blob roots{const_cast<unsigned char*>(ca_bundle), ca_bundle_size, CURL_BLOB_NOCOPY};
    const Headers headers = configure(handle, share, request, transfer, detail, roots);
    const CURLcode code = curl_easy_perform(handle);
    return classify(code, handle, request, transfer, detail);
}

Result<Response> Agent::send(const Request& request, const Cancellation* cancellation) const {
    if (cancellation == nullptr)
        return send(request);
    KIVO_TRY(cancellation->check());
    Request watched = request;
    watched.abort = [cancellation, &own = request.abort] {
        return cancellation->cancelled() || (own && own());
    };
    auto answer = send(watched);
    if (!answer)
        KIVO_TRY(cancellation->check());
    return answer;
}

bool retryable(const Error& error, RetryOn on) noexcept {
    const auto* http = std::get_if<Error::Http>(&error.kind());
    if (http == nullptr)
        return on == RetryOn::network_and_io && error.is<Error::Io>();
    switch (http->kind) {
    case Kind::Transport:
    case Kind::Timeout:
        return true;
    case Kind::Status:
        return http->status >= 500 && http->status <= 599;
    case Kind::TooLarge:
    case Kind::Other:
        return false;
    }
    return false;
}

Result<Response> send_with_retries(const Agent& agent, const Request& request,
                                   const RetryPolicy& policy) {
    std::chrono::milliseconds wait = policy.first_wait;
    for (int attempt = 1;; ++attempt) {
        auto answer = agent.send(request, policy.cancellation);
        if (answer || attempt >= policy.attempts || !retryable(answer.error(), policy.on))
            return answer;
        if (sleep_unless_cancelled(policy.cancellation, wait))
            return std::unexpected(cancelled_error());
        wait *= policy.growth;
    }
}

int failed_status(const Error& error) noexcept {
    const auto* http = std::get_if<Error::Http>(&error.kind());
    return http != nullptr && http->kind == Kind::Status ? http->status : 0;
}

}  // namespace kivo::http
