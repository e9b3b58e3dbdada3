/*
 * Turns one request into one response for a registry of game releases, keeping blobs, manifests,
 * channels and publisher keys in a shared Store. Registry::handle takes the lock, builds a Handler
 * for the request and calls run, which checks sizes, parses the target and routes to one endpoint.
 * Endpoints return an Answer; a Refusal passes up through KIVO_TRY and becomes a JSON error.
 * Manifests are kept as JSON text and parsed again when read. Changes that take several writes in
 * a row run between begin and commit, with rollback when a step is refused.
 */
#include "kivo_devregistry/registry.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/json.hpp"
#include "manifest.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <set>
#include <tuple>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// Measured in bytes on the raw target, query included, before any percent-decoding.
constexpr std::size_t target_cap = 4096;
// Serves both as the page size when no limit is given and as the largest limit a caller may ask
// for.
constexpr std::int64_t catalogue_page_max = 100;
constexpr int analytics_days = 30;

// Holds either the endpoint's value or the Refusal, whose status and message become the error
// response. Helpers use it too, so that a failure deep in a call keeps its HTTP status.
template <typename T>
using Answer = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(int status, std::string message) {
    return std::unexpected(Refusal(status, std::move(message)));
}

Response json_response(int status, const json& body) {
    Response response;
    response.status = status;
    // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
    // character; the default handler would throw instead, turning an ordinary answer or refusal
    // into an internal error.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

Response refusal_response(const Refusal& refusal) {
    auto response = json_response(refusal.status, json{{"error", refusal.message}});
    // HTTP requires a 401 to name the scheme the client should use. A 403 for a wrong key goes out
    // without this header.
    if (refusal.status == 401)
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

// Upper case is turned away on purpose: digests and transfer IDs are compared and stored as text,
// so each value may have just one spelling.
bool lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// --- Request targets --------------------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Every digit maps to 0 to 15, so callers can take a negative result as "not a hex digit".
    return -1;
}

// Strict percent-decoding: a "%" must be followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text. In "%41" the percent sign is at 0 and 0 + 2 is
            // below the size 3, so it decodes to "A"; in "%4" the size is 2 and decoding fails.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            // Steps over the two digits just used, and the loop's own increment passes the percent
            // sign. Decoded output is not scanned again, so "%2541" gives "%41" and not "A".
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The segments stay encoded so that run and site can see a percent sign and decide whether it is
// acceptable there. Query keys and values are stored decoded.
struct Target {
    std::vector<std::string> segments;  // raw, still percent-encoded
    std::map<std::string, std::string> query;
};

Answer<Target> parse_target(std::string_view raw) {
    // A leading slash is required because it is stripped blindly below. A fragment belongs to the
    // client and has no place in a request target.
    if (raw.empty() || raw.front() != '/' || raw.size() > target_cap ||
        raw.find('#') != std::string_view::npos)
        return refuse(400, "Malformed request target");
    Target target;
    const auto question = raw.find('?');
    std::string_view path = raw.substr(0, question);
    path.remove_prefix(1);
    // Splits on every slash and keeps empty pieces: "/" gives one empty segment and "/a/b/" gives
    // "a", "b" and an empty one. At least one segment therefore exists, which lets run read s[0]
    // without a check.
    while (true) {
        const auto slash = path.find('/');
        target.segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (question == std::string_view::npos)
        return target;
    std::string_view query = raw.substr(question + 1);
    // Walks the pairs between ampersands. A bare "?" or one trailing "&" leaves nothing to read
    // and is accepted, while "a=1&&b=2" yields an empty pair without "=" and is refused.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            return refuse(400, "Malformed query");
        auto key = percent_decode(pair.substr(0, equals), true);
        auto value = percent_decode(pair.substr(equals + 1), true);
        // The checks run on the decoded value, so "%0A" is caught just like a raw newline. Tab,
        // newline and the other codes below 0x20 are refused.
        if (!key || !value || !utf8_ok(*value) || std::ranges::any_of(*value, [](char c) {
                return static_cast<unsigned char>(c) < 0x20;
            }))
            return refuse(400, "Malformed query");
        // A repeated parameter is refused rather than resolved to the first or last one. Keys are
        // compared after decoding, so "a=1&%61=2" counts as a repeat.
        if (!target.query.emplace(std::move(*key), std::move(*value)).second)
            return refuse(400, "Repeated query parameter");
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return target;
}

// Endpoints name the parameters they understand and anything else is an error, so a misspelt
// option cannot be silently ignored. An empty list means that no query is accepted.
Answer<void> allow_query(const Target& target, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : target.query) {
        if (std::ranges::find(allowed, key) == allowed.end())
            return refuse(400, "Unexpected query parameter");
    }
    return {};
}

std::optional<std::string> query_value(const Target& target, const std::string& key) {
    const auto found = target.query.find(key);
    if (found == target.query.end())
        return std::nullopt;
    return found->second;
}

// Builds the "namespace/project" key used for store lookups. Both halves must pass label_ok first;
// name_space_of later cuts the key at its first slash to get the namespace back.
Answer<std::string> project_of(const std::string& name_space, const std::string& name) {
    if (!label_ok(name_space) || !label_ok(name))
        return refuse(400, "Expected namespace/project");
    return name_space + "/" + name;
}

Answer<std::string> exact_version(const std::string& text) {
    if (!version_ok(text))
        return refuse(400, "Select an exact version");
    return text;
}

std::string name_space_of(std::string_view project) {
    return std::string(project.substr(0, project.find('/')));
}

// Versions order by their three numbers; equal numbers (01.0.0 and 1.0.0) by publication.
using VersionKey = std::tuple<unsigned long, unsigned long, unsigned long, std::int64_t>;

// Compares versions as numbers, not as text: 1.10.0 gives (1, 10, 0, seq) and ranks above 1.9.0,
// which a string comparison would put the other way round.
VersionKey version_key(const StoredRelease& release) {
    std::array<unsigned long, 3> parts{};
    std::string_view text = release.version;
    for (auto& part : parts) {
        const auto dot = text.find('.');
        const auto piece = text.substr(0, dot);
        std::from_chars(piece.data(), piece.data() + piece.size(), part);
        // Moves past the dot, or empties the view after the last piece. With fewer than three
        // pieces the remaining parts keep their initial 0.
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    // The sequence number comes last, so it decides only between versions whose three numbers are
    // equal; the later publication then ranks higher.
    return {parts[0], parts[1], parts[2], release.seq};
}

constexpr int manifest_depth = 16;

// True when no array or object in the JSON text lies deeper than `limit`.
bool nesting_within(std::string_view text, int limit) {
    // Counts brackets in one pass without recursion, so deep input cannot exhaust the stack here.
    // It does not check that brackets match; parse_json judges the syntax afterwards.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string. Without
            // this, brackets inside the rest of the string would be counted as nesting.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth is raised before the comparison, so with a limit of 16 the sixteenth open
            // bracket passes and the seventeenth stops the scan.
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::string utc_day(std::time_t when) {
    // The reentrant variant fills a local struct, so threads do not share gmtime's static buffer.
    // Days are in UTC, and the resulting text sorts in calendar order.
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::array<char, 16> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d", &parts);
    return text.data();
}

// Draws 32 bytes from OpenSSL's generator. An empty string signals failure, so callers must test
// for it before they hash or hand out the result.
std::string random_secret() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), bytes.size()) != 1)
        return {};
    return hex(bytes);
}

// An absent stored hash matches nothing, which is how a revoked key is refused. Sizes must agree
// before CRYPTO_memcmp reads both buffers; its running time does not depend on where they differ.
bool same_secret(std::string_view presented_hash, const std::optional<std::string>& stored) {
    return stored && stored->size() == presented_hash.size() &&
           CRYPTO_memcmp(stored->data(), presented_hash.data(), presented_hash.size()) == 0;
}

std::string content_type_of(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"css", "text/css; charset=utf-8"},
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"ico", "image/x-icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"otf", "font/otf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"xml", "application/xml"},
    };
    const auto slash = path.rfind('/');
    // Looks at the last path component alone, so a dot in a directory name does not count:
    // "v1.js/readme" has no extension and falls through to the generic type.
    const auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // Takes the text after the last dot in lower case, as the table's keys are lower case:
        // "Intro.HTML" is looked up as "html", and "app.js.map" as "map".
        std::string extension(name.substr(dot + 1));
        std::ranges::transform(extension, extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (const auto found = types.find(extension); found != types.end())
            return found->second;
    }
    return "application/octet-stream";
}

}  // namespace

// The view points into the request's own header storage, so it must not outlive the request.
// Callers in this code pass names in lower case.
std::optional<std::string_view> Request::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

// Decides by hash, with no stored state, so an installation gets the same answer on each request.
// Raising the share keeps those already included and adds more. The candidate is part of the hash,
// so another candidate draws a different group. The ID is lowered first because its letter case
// must not change the outcome.
bool in_rollout_share(std::string_view project, std::string_view candidate,
                      std::string_view installation, std::int64_t basis_points) {
    std::string id(installation);
    std::ranges::transform(id, id.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto hash = digest(std::string(project) + "\n" + std::string(candidate) + "\n" + id);
    // The first 8 hex digits give a 32-bit number. A hash starting with "0000ffff" gives 65535,
    // and 65535 % 10000 is bucket 5535: included at 5600 basis points, left out at 5500.
    std::uint32_t bucket = 0;
    std::from_chars(hash.data(), hash.data() + 8, bucket, 16);
    // Buckets run from 0 to 9999, so a share of 0 includes nobody and 10000 includes everybody.
    return static_cast<std::int64_t>(bucket % 10000) < basis_points;
}

// Works on the raw method and target alone, so the limit can be known before a request is parsed.
// The query is cut off first so that text in it cannot select a larger limit.
std::uint64_t Registry::body_cap(std::string_view method, std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    const bool v2 = path.starts_with("/v2/");
    // This looks for the word anywhere in the path, and blob is tested first. A release PUT for a
    // project named "blob" therefore gets the blob limit here, and put_release applies the
    // manifest limit itself.
    if (method == "PUT" && v2 && path.find("/blob/") != std::string_view::npos)
        return blob_cap;
    if (method == "PUT" && v2 && path.find("/release/") != std::string_view::npos)
        return manifest_cap;
    return small_body_cap;
}

// One request in flight: the routing and every endpoint.
class Handler {
  public:
    // Keeps references to the registry's store and to the request, so a Handler must not outlive
    // either. Whoever creates one must hold the registry's mutex while using it.
    Handler(Registry& registry, const Request& request)
        : store_(registry.store_), request_(request) {}

    Answer<Response> run();

    /// True when the request carries the bearer key of the namespace.
    bool authorised(const std::string& name_space);

  private:
    Answer<void> authorise(const std::string& name_space);
    Answer<StoredRelease> readable_release(const std::string& project, const std::string& version);
    Answer<std::vector<StoredRelease>> public_releases(const std::string& project);
    Answer<json> history(const std::string& project);
    Answer<json> rollout_document(const std::string& project);

    Answer<Response> catalogue(const Target& target);
    Answer<Response> read_release(const std::string& project, const std::string& selector);
    Answer<Response> put_release(const Target& target, const std::string& project,
                                 const std::string& version);
    Answer<Response> put_blob(const std::string& project, const std::string& digest);
    Answer<Response> signing(const Target& target, const std::string& project);
    Answer<Response> rollout(const Target& target, const std::string& project);
    Answer<Response> rollback(const std::string& project, const std::string& version);
    Answer<Response> analytics(const std::string& project);
    Answer<Response> receipt(const std::string& project);
    Answer<Response> descriptor(const std::string& project, const std::string& version);
    Answer<Response> artifact(const Target& target, const std::string& project,
                              const std::string& version);
    Answer<Response> account(const std::string& name_space, const std::string& action);
    Answer<Response> site(const Target& target);

    Answer<void> method_is(std::initializer_list<std::string_view> methods) {
        // HEAD is treated as GET, so routes list just "GET". An endpoint that must tell them
        // apart, as artifact does for its statistics, looks at request_.method itself.
        const std::string_view method =
            request_.method == "HEAD" ? std::string_view("GET") : request_.method;
        if (std::ranges::find(methods, method) == methods.end())
            return refuse(405, "Method not allowed");
        return {};
    }
    Answer<std::optional<std::string>> transfer_id();

    Store& store_;
    const Request& request_;
};

// Cheap checks on the request as a whole come first, then the routes by first segment and segment
// count. Each route checks the method and, unless the endpoint does so itself, the query. Whatever
// matches no route ends in the 404 at the bottom.
Answer<Response> Handler::run() {
    if (request_.repeated_header)
        return refuse(400, "Repeated request header");
    if (request_.body.size() > Registry::body_cap(request_.method, request_.target))
        return refuse(413, "Request body too large");
    const auto target = KIVO_TRY(parse_target(request_.target));
    const auto& s = target.segments;
    // Goes before the percent check below because asset file names may be percent-encoded; site
    // applies the check to its own leading segments.
    if (s[0] == "games")
        return site(target);
    // Every identifier of the protocol is plain text: percent-encoding only hides tricks.
    for (const auto& segment : s) {
        if (segment.find('%') != std::string::npos)
            return refuse(400, "Percent-encoded paths are not accepted");
    }
    if (s.size() == 1 && s[0].empty()) {
        KIVO_TRY(method_is({"GET"}));
        KIVO_TRY(allow_query(target, {}));
        return json_response(200, json{{"registry", "kivo-devregistry"}});
    }
    if (s[0] == "v2" && s.size() == 2 && s[1] == "games") {
        KIVO_TRY(method_is({"GET"}));
        return catalogue(target);
    }
    // Must stand before the project routes: "/v2/publishers/acme/signup" also has four segments
    // and would otherwise be read as project "publishers/acme". For the same reason account does
    // not let anyone sign up as "publishers".
    if (s[0] == "v2" && s.size() == 4 && s[1] == "publishers") {
        KIVO_TRY(method_is({"POST"}));
        KIVO_TRY(allow_query(target, {}));
        return account(s[2], s[3]);
    }
    // The segment count is settled here, so s[1] to s[3] exist for every route below. s[4] is read
    // only in the branches for five segments.
    if ((s[0] == "v1" || s[0] == "v2") && (s.size() == 4 || s.size() == 5)) {
        const auto project = KIVO_TRY(project_of(s[1], s[2]));
        const auto& operation = s[3];
        if (s[0] == "v2" && s.size() == 4) {
            if (operation == "releases") {
                KIVO_TRY(method_is({"GET"}));
                KIVO_TRY(allow_query(target, {}));
                return json_response(200, KIVO_TRY(history(project)));
            }
            if (operation == "signing") {
                KIVO_TRY(method_is({"GET"}));
                return signing(target, project);
            }
            if (operation == "rollout") {
                KIVO_TRY(method_is({"GET", "PUT"}));
                return rollout(target, project);
            }
            if (operation == "analytics") {
                KIVO_TRY(method_is({"GET"}));
                KIVO_TRY(allow_query(target, {}));
                return analytics(project);
            }
            if (operation == "receipt") {
                KIVO_TRY(method_is({"POST"}));
                KIVO_TRY(allow_query(target, {}));
                return receipt(project);
            }
        }
        if (s[0] == "v2" && s.size() == 5) {
            if (operation == "release") {
                KIVO_TRY(method_is({"GET", "PUT"}));
                // Uploads leave the query to put_release, which accepts "promote"; reading a
                // release takes no parameters.
                if (request_.method == "PUT")
                    return put_release(target, project, s[4]);
                KIVO_TRY(allow_query(target, {}));
                return read_release(project, s[4]);
            }
            if (operation == "blob") {
                KIVO_TRY(method_is({"PUT"}));
                KIVO_TRY(allow_query(target, {}));
                return put_blob(project, s[4]);
            }
        }
        if (s[0] == "v1" && s.size() == 5) {
            if (operation == "release") {
                KIVO_TRY(method_is({"GET"}));
                KIVO_TRY(allow_query(target, {}));
                return descriptor(project, s[4]);
            }
            if (operation == "artifact") {
                KIVO_TRY(method_is({"GET"}));
                return artifact(target, project, s[4]);
            }
            if (operation == "rollback") {
                KIVO_TRY(method_is({"PUT"}));
                KIVO_TRY(allow_query(target, {}));
                return rollback(project, s[4]);
            }
        }
    }
    return refuse(404, "Not found");
}

// --- Access control ---------------------------------------------------------------------

// The bearer credential of the request, or nothing when it has none in that form.
std::optional<std::string_view> bearer(const Request& request) {
    const auto value = request.header("authorization");
    // The prefix "Bearer " with its space has 7 characters. A value of just those 7 passes and
    // yields an empty credential, so callers test for empty as well as for absent.
    if (!value || value->size() < 7)
        return std::nullopt;
    std::string scheme(value->substr(0, 7));
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "bearer ")
        return std::nullopt;
    // A view into the request's header value, not a copy; it is valid while the request lives.
    return value->substr(7);
}

// Gives 401 when no usable key was sent and 403 when one was sent but does not fit. An unclaimed
// namespace and a wrong key get the same 403, as does a namespace whose key was revoked.
Answer<void> Handler::authorise(const std::string& name_space) {
    const auto token = bearer(request_);
    if (!token || token->empty())
        return refuse(401, "Publisher authorization required");
    const auto publisher = KIVO_TRY(store_.publisher(name_space));
    // Hashing first makes the comparison independent of the token's length and content.
    if (!publisher || !same_secret(digest(*token), publisher->token_hash))
        return refuse(403, "This key does not authorise the namespace " + name_space);
    return {};
}

// Reduces the check to yes or no. A store failure inside authorise also counts as no, so private
// data stays hidden in that case.
bool Handler::authorised(const std::string& name_space) {
    return authorise(name_space).has_value();
}

// --- Reads ------------------------------------------------------------------------------

Answer<StoredRelease> Handler::readable_release(const std::string& project,
                                                const std::string& version) {
    // The key is looked at only for a private release, so public reads work with no credentials or
    // even wrong ones. A hidden release gives the same 404 text as a missing one.
    auto release = KIVO_TRY(store_.release(project, version));
    // A private release is visible only to its publisher; to everyone else it does not exist.
    if (!release || (release->is_private && !authorised(name_space_of(project))))
        return refuse(404, "Unknown release " + project + "@" + version);
    return std::move(*release);
}

Answer<std::vector<StoredRelease>> Handler::public_releases(const std::string& project) {
    auto all = KIVO_TRY(store_.releases(project));
    std::erase_if(all, [](const StoredRelease& release) { return release.is_private; });
    // The order matters to callers: history and read_release take the front element as the beta
    // version.
    std::ranges::sort(all, [](const auto& a, const auto& b) {
        return version_key(a) > version_key(b);  // newest first
    });
    return all;
}

Answer<json> Handler::rollout_document(const std::string& project) {
    const auto current = KIVO_TRY(store_.rollout(project));
    // The rollout key is present even when nothing is running, with null as its value, so readers
    // need not test for a missing key.
    json document{{"project", project}, {"rollout", nullptr}};
    if (current)
        document["rollout"] = json{{"baseline", current->baseline},
                                   {"candidate", current->candidate},
                                   {"basis_points", current->basis_points}};
    const auto stable = KIVO_TRY(store_.stable(project));
    document["stable"] = stable ? json(*stable) : json(nullptr);
    return document;
}

Answer<json> Handler::history(const std::string& project) {
    const auto releases = KIVO_TRY(public_releases(project));
    // A project with nothing but private releases is answered like one that does not exist.
    if (releases.empty())
        return refuse(404, "Unknown project " + project);
    json list = json::array();
    for (const auto& release : releases) {
        const auto manifest = KIVO_TRY(parse_json(release.manifest));
        // The manifest is const, and nlohmann's const operator[] needs the key to exist. A stored
        // manifest must therefore carry "web", with null when there is no web build.
        list.push_back(json{{"version", release.version},
                            {"published", release.published},
                            {"native", has_native(manifest)},
                            {"web", !manifest["web"].is_null()}});
    }
    const auto stable = KIVO_TRY(store_.stable(project));
    auto rollout = KIVO_TRY(rollout_document(project));
    // Beta is the newest public version by number, so it may equal stable or, after a rollback,
    // lie ahead of it. The list is known to be non-empty here.
    return json{
        {"project", project},
        {"releases", std::move(list)},
        {"channels",
         {{"stable", stable ? json(*stable) : json(nullptr)}, {"beta", releases.front().version}}},
        {"rollout", std::move(rollout["rollout"])}};
}

Answer<Response> Handler::catalogue(const Target& target) {
    KIVO_TRY(allow_query(target, {"limit", "after"}));
    std::int64_t limit = catalogue_page_max;
    if (const auto text = query_value(target, "limit")) {
        // The whole text has to be consumed: "10x" stops at the "x" and is refused, though
        // from_chars reports no error for it. An empty value yields an error code.
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
        if (error != std::errc() || end != text->data() + text->size() || limit < 1 ||
            limit > catalogue_page_max)
            return refuse(400, "limit must be a whole number from 1 to 100");
    }
    const auto after = query_value(target, "after").value_or("");
    if (!after.empty()) {
        const auto slash = after.find('/');
        if (slash == std::string::npos ||
            !project_of(after.substr(0, slash), after.substr(slash + 1)))
            return refuse(400, "after must be a project reference");
    }
    // One more than asked tells whether another page follows.
    const auto projects = KIVO_TRY(store_.stable_projects(after, limit + 1));
    json games = json::array();
    // Stops at the requested limit, so the extra project fetched above is not shown.
    for (std::size_t i = 0; i < projects.size() && static_cast<std::int64_t>(i) < limit; ++i) {
        const auto version = KIVO_TRY(store_.stable(projects[i]));
        const auto release = KIVO_TRY(store_.release(projects[i], version.value_or("")));
        // A project without a readable stable release is skipped, so a page can hold fewer than
        // limit entries while next is still set.
        if (!release)
            continue;
        const auto manifest = KIVO_TRY(parse_json(release->manifest));
        games.push_back(json{{"project", release->project},
                             {"version", release->version},
                             {"metadata", manifest.value("metadata", json::object())},
                             {"native", has_native(manifest)},
                             {"web", !manifest["web"].is_null()}});
    }
    json next = nullptr;
    // The cursor is the last project within the page, not the extra one. With limit 2 and a/x,
    // b/y, c/z fetched, the page covers the first two and next is "b/y", to be sent back as
    // "after".
    if (static_cast<std::int64_t>(projects.size()) > limit)
        next = projects[static_cast<std::size_t>(limit) - 1];
    return json_response(200, json{{"games", std::move(games)}, {"next", std::move(next)}});
}

Answer<Response> Handler::read_release(const std::string& project, const std::string& selector) {
    std::string version;
    // Starts from the stable version and swaps in the rollout candidate only for a caller that
    // sends an installation ID inside the share. Without the header the stable version is served,
    // whatever the share.
    if (selector == "stable") {
        const auto stable = KIVO_TRY(store_.stable(project));
        if (!stable)
            return refuse(404, "No stable release of " + project);
        version = *stable;
        if (const auto rollout = KIVO_TRY(store_.rollout(project))) {
            const auto installation = request_.header("x-kivo-installation");
            if (installation) {
                // Exactly 32 hex digits in either case, since in_rollout_share lowers the ID. The
                // header is examined only while a rollout runs; otherwise a malformed one has no
                // effect.
                const bool well_formed =
                    installation->size() == 32 &&
                    std::ranges::all_of(*installation, [](char c) { return hex_value(c) >= 0; });
                if (!well_formed)
                    return refuse(400, "Invalid installation ID");
                if (in_rollout_share(project, rollout->candidate, *installation,
                                     rollout->basis_points))
                    version = rollout->candidate;
            }
        }
    } else if (selector == "beta") {
        // Private releases are filtered out here, so a publisher's key does not change what beta
        // means. A private release has to be asked for by its exact version.
        const auto releases = KIVO_TRY(public_releases(project));
        if (releases.empty())
            return refuse(404, "Unknown project " + project);
        version = releases.front().version;
    } else if (version_ok(selector)) {
        version = selector;
    } else {
        return refuse(400, "Expected a release version");
    }
    // All three selectors end in this one lookup, so the rule for private releases covers
    // whichever version was chosen.
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    return json_response(200, release_document(release, manifest));
}

Answer<Response> Handler::descriptor(const std::string& project, const std::string& text) {
    const auto version = KIVO_TRY(exact_version(text));
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    if (manifest["native"].is_null())
        return refuse(404, "No platform-free native package in " + project + "@" + version);
    const auto& blob = manifest["native"];
    // ordered_json writes the keys in the order they are added below, while plain json would sort
    // them. Moving these assignments changes the bytes of the answer.
    nlohmann::ordered_json descriptor;
    if (blob.contains("proof"))
        descriptor["proof"] = blob["proof"];
    if (blob.contains("parts"))
        descriptor["parts"] = blob["parts"];
    descriptor["schema"] = 1;
    descriptor["project"] = project;
    descriptor["version"] = version;
    descriptor["digest"] = blob["digest"];
    descriptor["size"] = blob["size"];
    Response response;
    response.body = descriptor.dump();
    return response;
}

// Three outcomes: no header gives an empty optional, a well-formed ID gives its text, and a
// malformed one is refused. It lets artifact treat the ID as optional and receipt insist on it.
Answer<std::optional<std::string>> Handler::transfer_id() {
    const auto header = request_.header("x-kivo-transfer");
    if (!header)
        return std::nullopt;
    if (!lower_hex(*header, 32))
        return refuse(400, "Invalid transfer ID");
    return std::string(*header);
}

Answer<Response> Handler::artifact(const Target& target, const std::string& project,
                                   const std::string& text) {
    KIVO_TRY(allow_query(target, {"target", "part"}));
    const auto version = KIVO_TRY(exact_version(text));
    const auto transfer = KIVO_TRY(transfer_id());
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    const auto platform = query_value(target, "target");
    // Holds the package chosen by "target", or the platform-free one without it. There is no
    // fallback between them: an unknown target is a 404 even when a platform-free package exists.
    json blob;
    if (platform) {
        const auto& targets = manifest.value("native_targets", json::object());
        if (!targets.contains(*platform))
            return refuse(404, "No native package for that target in " + project + "@" + version);
        blob = targets[*platform];
    } else {
        if (manifest["native"].is_null())
            return refuse(404, "No platform-free native package in " + project + "@" + version);
        blob = manifest["native"];
    }
    std::string digest_wanted = blob["digest"];
    // The part must be listed in the chosen package. Without this check the parameter could name
    // any stored blob, including one that belongs to a private release of another project.
    if (const auto part = query_value(target, "part")) {
        const auto parts = blob.value("parts", json::array());
        const bool listed = std::ranges::any_of(parts, [&](const json& piece) {
            return piece.contains("digest") && piece["digest"] == *part;
        });
        if (!listed)
            return refuse(404, "No such part of this artifact");
        digest_wanted = *part;
    }
    auto bytes = KIVO_TRY(store_.read_blob(digest_wanted));
    // Counting comes after the read, so a blob that cannot be read is not counted, and a HEAD
    // request leaves the statistics unchanged. A download without a transfer ID is still recorded,
    // with an empty ID.
    if (request_.method == "GET")
        KIVO_TRY(store_.count_transfer(transfer.value_or(""), project, version,
                                       platform.value_or("default"), utc_day(std::time(nullptr)),
                                       bytes.size()));
    Response response;
    response.content_type = "application/octet-stream";
    response.body = std::move(bytes);
    return response;
}

// Marks a download as verified. The ID is the one artifact passed to count_transfer, and it must
// fit this project as well, so an ID used for one project cannot confirm another. No publisher key
// is asked for.
Answer<Response> Handler::receipt(const std::string& project) {
    const auto transfer = KIVO_TRY(transfer_id());
    if (!transfer)
        return refuse(400, "X-Kivo-Transfer is required");
    if (!KIVO_TRY(store_.verify_transfer(*transfer, project)))
        return refuse(404, "Unknown transfer");
    return json_response(200, json{{"verified", true}});
}

Answer<Response> Handler::signing(const Target& target, const std::string& project) {
    KIVO_TRY(allow_query(target, {"version"}));
    const auto version = KIVO_TRY(exact_version(query_value(target, "version").value_or("")));
    // Launchers read the policy without credentials, also before downloading a private
    // release with its publisher's key; the policy holds only public key material.
    const auto requested = KIVO_TRY(store_.release(project, version));
    if (!requested)
        return refuse(404, "Unknown release " + project + "@" + version);
    // The newest delegation any release carries: the highest generation, then the latest.
    json delegation = nullptr;
    std::uint64_t generation = 0;
    std::optional<std::int64_t> first_signed;
    for (const auto& release : KIVO_TRY(store_.releases(project))) {
        const auto manifest = KIVO_TRY(parse_json(release.manifest));
        for (const auto& proof : proofs_of(manifest)) {
            const auto& candidate = proof["delegation"];
            const auto candidate_generation = candidate["generation"].get<std::uint64_t>();
            // Greater or equal lets a later release win a tie: generations 1, 2, 2 leave the third
            // delegation. As the start value is 0, a delegation of generation 0 is taken as well.
            if (candidate_generation >= generation) {
                generation = candidate_generation;
                delegation = candidate;
            }
            // Set once, at the first proof met. For this to be the earliest signed release, the
            // store has to return releases in publication order.
            if (!first_signed)
                first_signed = release.seq;
        }
    }
    // Releases from before the project began to sign stay installable without a proof;
    // an unsigned release after that is refused by launchers.
    const bool legacy = !first_signed || requested->seq < *first_signed;
    // If the first signed release has seq 5, one with seq 4 is legacy and one with seq 5 or more
    // is not. When nothing is signed, delegation is null and legacy is true.
    return json_response(200, json{{"delegation", std::move(delegation)}, {"legacy", legacy}});
}

// --- Publishing -------------------------------------------------------------------------

Answer<Response> Handler::put_blob(const std::string& project, const std::string& digest_text) {
    const auto name_space = name_space_of(project);
    // The key is checked before the body is hashed, so a caller without rights cannot make the
    // server digest a large upload.
    KIVO_TRY(authorise(name_space));
    if (!lower_hex(digest_text, 64))
        return refuse(400, "Expected a SHA-256 digest in lowercase hex");
    if (request_.body.size() > blob_cap)
        return refuse(413, "Blobs must be at most 64 MiB");
    // Content is stored under its own digest, so this comparison must precede the write; otherwise
    // a name could stand for bytes that do not match it.
    if (digest(request_.body) != digest_text)
        return refuse(400, "Blob digest mismatch");
    // The bytes go in before the namespace is recorded as an owner, so an ownership entry does not
    // point at a blob that was not written. Sending the same blob again repeats both steps.
    KIVO_TRY(store_.write_blob(digest_text, request_.body));
    KIVO_TRY(store_.own_blob(name_space, digest_text, request_.body.size()));
    return json_response(200, json{{"digest", digest_text}, {"size", request_.body.size()}});
}

Answer<Response> Handler::put_release(const Target& target, const std::string& project,
                                      const std::string& text) {
    const auto name_space = name_space_of(project);
    KIVO_TRY(authorise(name_space));
    KIVO_TRY(allow_query(target, {"promote"}));
    const auto version = KIVO_TRY(exact_version(text));
    // Without the parameter an upload becomes stable at once; "promote=0" publishes it and leaves
    // the stable version alone.
    const auto promote_text = query_value(target, "promote").value_or("1");
    if (promote_text != "0" && promote_text != "1")
        return refuse(400, "promote must be 0 or 1");
    // This repeats the limit from run because body_cap can grant the larger blob limit when the
    // path also contains "/blob/", as with a project of that name.
    if (request_.body.size() > manifest_cap)
        return refuse(413, "Release manifest exceeds 1 MiB");
    // Copies and dumps of JSON recurse; a manifest is never deeper than a few levels.
    if (!nesting_within(request_.body, manifest_depth))
        return refuse(400, "Release manifest is nested too deeply");
    auto parsed = parse_json(request_.body);
    if (!parsed)
        return refuse(400, "Release manifest is not JSON: " + parsed.error().display());
    // The root named by proofs already stored for this project, handed to check_manifest together
    // with the new manifest. It stays empty while no release has a proof.
    std::optional<std::string> root;
    for (const auto& release : KIVO_TRY(store_.releases(project))) {
        for (const auto& proof : proofs_of(KIVO_TRY(parse_json(release.manifest))))
            root = proof["delegation"]["root"].get<std::string>();
    }
    const auto checked =
        KIVO_TRY(check_manifest(store_, name_space, project, version, *parsed, std::move(root)));
    // One serialised form serves both for storing and for comparing, so a retry that differs only
    // in whitespace still counts as the same manifest.
    const auto canonical = checked.manifest.dump();
    // A private release is not promoted, even when asked for. rollback and the start of a rollout
    // refuse private versions too, which keeps the stable channel public.
    const bool promote = promote_text == "1" && !checked.is_private;

    KIVO_TRY(store_.begin());
    // KIVO_TRY returns from the function it stands in. Inside this lambda it leaves just the
    // lambda, so each failure reaches the rollback below instead of escaping with the transaction
    // open.
    auto stored = [&]() -> Answer<bool> {
        if (const auto existing = KIVO_TRY(store_.release(project, version))) {
            // Versions are immutable; sending the same manifest again (a retry) is fine.
            if (existing->manifest != canonical)
                return refuse(409, "Release " + project + "@" + version + " already exists");
            // A retry ends here without touching stable. Sending an existing version again with
            // "promote=1" therefore does not promote it; rollback is the call that selects it.
            return false;
        }
        // Tested before the insert, so a refused upload stores nothing. Uploads with "promote=0"
        // remain possible during a rollout.
        if (promote && KIVO_TRY(store_.rollout(project)))
            return refuse(409, "A rollout is running; promote or cancel it first");
        KIVO_TRY(store_.insert_release(project, version, canonical, checked.is_private));
        if (promote)
            KIVO_TRY(store_.set_stable(project, version));
        return true;
    }();
    if (!stored) {
        store_.rollback();
        return std::unexpected(stored.error());
    }
    KIVO_TRY(store_.commit());
    // Reads the release back so that the answer shows what was stored. For a private release this
    // works because the request carries the key accepted above.
    const auto release = KIVO_TRY(readable_release(project, version));
    // 201 tells the client that the release is new, 200 that an identical one was there before.
    return json_response(*stored ? 201 : 200,
                         release_document(release, KIVO_TRY(parse_json(release.manifest))));
}

// --- Stable selection, rollouts and statistics ------------------------------------------

Answer<Response> Handler::rollback(const std::string& project, const std::string& text) {
    KIVO_TRY(authorise(name_space_of(project)));
    const auto version = KIVO_TRY(exact_version(text));
    const auto release = KIVO_TRY(store_.release(project, version));
    // Unlike readable_release, this refuses a private release even to its publisher. Any public
    // version will do, newer or older than the current one.
    if (!release || release->is_private)
        return refuse(404, "Unknown release " + project + "@" + version);
    // A rollout records the stable version as its baseline. Moving stable underneath it would
    // leave the two in disagreement.
    if (KIVO_TRY(store_.rollout(project)))
        return refuse(409, "A rollout is running; promote or cancel it first");
    KIVO_TRY(store_.set_stable(project, version));
    return json_response(200, KIVO_TRY(history(project)));
}

Answer<Response> Handler::rollout(const Target& target, const std::string& project) {
    KIVO_TRY(authorise(name_space_of(project)));
    KIVO_TRY(allow_query(target, {"action", "version", "percent"}));
    const auto action = query_value(target, "action");
    const auto version = query_value(target, "version");
    const auto percent_text = query_value(target, "percent");
    std::optional<std::int64_t> percent;
    if (percent_text) {
        std::int64_t value = -1;
        const auto [end, error] = std::from_chars(
            percent_text->data(), percent_text->data() + percent_text->size(), value);
        // At most three characters and nothing after the number: "25" gives 25, while "101", "5%"
        // and an empty value are refused.
        if (percent_text->empty() || percent_text->size() > 3 || error != std::errc() ||
            end != percent_text->data() + percent_text->size() || value < 0 || value > 100)
            return refuse(400, "Invalid rollout options");
        percent = value;
    }
    // HEAD falls on the GET side, in line with method_is.
    const bool is_get = request_.method != "PUT";
    const std::string name = action.value_or("");
    const bool wants_version = name == "start";
    const bool wants_percent = name == "start" || name == "set";
    const bool known = name == "status" || name == "start" || name == "set" || name == "promote" ||
                       name == "cancel";
    // Each action must come with exactly the options it uses: start needs version and percent, set
    // needs percent, the rest take neither. Status goes with GET and the four changing actions
    // with PUT, so a GET cannot change anything.
    if (!known || (name == "status") != is_get || wants_version != version.has_value() ||
        wants_percent != percent.has_value() || (version && !version_ok(*version)))
        return refuse(400, "Invalid rollout options");

    // Read once for all actions: start requires that no rollout exists, while set, promote and
    // cancel require one.
    const auto current = KIVO_TRY(store_.rollout(project));
    if (name == "start") {
        const auto stable = KIVO_TRY(store_.stable(project));
        if (!stable)
            return refuse(409, "Choose a stable version before a rollout");
        if (current)
            return refuse(409, "A rollout is running already");
        const auto candidate = KIVO_TRY(store_.release(project, *version));
        if (!candidate || candidate->is_private)
            return refuse(404, "Unknown release " + project + "@" + *version);
        if (*version == *stable)
            return refuse(409, "The candidate is the stable version already");
        // Percent is stored in basis points, so 25 becomes 2500, the unit in_rollout_share
        // compares with. Stable itself is not changed; the current version is kept as the
        // baseline.
        KIVO_TRY(store_.set_rollout(project, Rollout{*stable, *version, *percent * 100}));
    } else if (name == "set" || name == "promote" || name == "cancel") {
        if (!current)
            return refuse(409, "No rollout is running");
        if (name == "set") {
            // Changes the share alone. With the same candidate the buckets stay the same, so going
            // from 10 to 25 percent keeps the first group and adds to it.
            KIVO_TRY(store_.set_rollout(
                project, Rollout{current->baseline, current->candidate, *percent * 100}));
        } else {
            // Promotion writes twice, and the transaction keeps a failure from leaving the
            // candidate stable with its rollout still running. Cancel just clears the rollout, as
            // stable was not moved while it ran.
            KIVO_TRY(store_.begin());
            auto ended = [&]() -> Answer<void> {
                if (name == "promote")
                    KIVO_TRY(store_.set_stable(project, current->candidate));
                KIVO_TRY(store_.clear_rollout(project));
                return {};
            }();
            if (!ended) {
                store_.rollback();
                return std::unexpected(ended.error());
            }
            KIVO_TRY(store_.commit());
        }
    }
    return json_response(200, KIVO_TRY(rollout_document(project)));
}

Answer<Response> Handler::analytics(const std::string& project) {
    KIVO_TRY(authorise(name_space_of(project)));
    // Today counts as one of the 30 days, so the first is 29 days back: on the 30th of a month the
    // range begins on the 1st.
    const auto first_day = utc_day(std::time(nullptr) - (analytics_days - 1) * 86400);
    json rows = json::array();
    for (const auto& row : KIVO_TRY(store_.analytics(project, first_day)))
        rows.push_back(json{{"day", row.day},
                            {"version", row.version},
                            {"target", row.target},
                            {"bytes", row.bytes},
                            {"verified", row.verified}});
    return json_response(
        200, json{{"project", project}, {"days", analytics_days}, {"rows", std::move(rows)}});
}

// --- Publisher accounts -----------------------------------------------------------------

Answer<Response> Handler::account(const std::string& name_space, const std::string& action) {
    if (!label_ok(name_space))
        return refuse(400, "Invalid namespace");
    if (action == "signup") {
        // Four-segment paths starting with "/v2/publishers/" are routed to account, so projects in
        // a namespace of that name could not be reached there.
        if (name_space == "publishers")
            return refuse(409, "Namespace reserved");
        const auto token = random_secret();
        const auto recovery = random_secret();
        // Both secrets are tested before the store is touched, so a failure leaves the namespace
        // unclaimed.
        if (token.empty() || recovery.empty())
            return refuse(500, "No randomness available");
        // The store receives digests, and the secrets themselves appear only in the answer below.
        // A lost key cannot be read back; it takes the recovery code to get another.
        if (!KIVO_TRY(store_.claim(name_space, digest(token), digest(recovery))))
            return refuse(409, "Namespace already claimed");
        return json_response(
            200, json{{"namespace", name_space}, {"token", token}, {"recovery", recovery}});
    }
    if (action == "rotate" || action == "revoke") {
        KIVO_TRY(authorise(name_space));
        if (action == "revoke") {
            // With no token hash stored, same_secret fails for any key. Rotate needs a valid key,
            // so recover is the action here that can give the namespace a new one.
            KIVO_TRY(store_.set_token(name_space, std::nullopt));
            return json_response(200, json{{"namespace", name_space}, {"revoked", true}});
        }
        const auto token = random_secret();
        if (token.empty())
            return refuse(500, "No randomness available");
        // Replaces the stored hash, so the key that authorised this request stops working with
        // this step and the caller must keep the one in the answer.
        KIVO_TRY(store_.set_token(name_space, digest(token)));
        return json_response(200, json{{"namespace", name_space}, {"token", token}});
    }
    if (action == "recover") {
        // The recovery code travels in the Authorization header like a key but is compared with
        // recovery_hash, so a publisher key is not accepted in its place.
        const auto code = bearer(request_);
        if (!code || code->empty())
            return refuse(401, "Recovery code required");
        const auto publisher = KIVO_TRY(store_.publisher(name_space));
        if (!publisher || !same_secret(digest(*code), publisher->recovery_hash))
            return refuse(403, "Invalid recovery code for " + name_space);
        // The code is spent: the answer carries a fresh key and a fresh code.
        const auto token = random_secret();
        const auto recovery = random_secret();
        if (token.empty() || recovery.empty())
            return refuse(500, "No randomness available");
        // Key and code change together. If only the first write held, the old code would still
        // work while the caller received an error and no new key.
        KIVO_TRY(store_.begin());
        auto changed = [&]() -> Answer<void> {
            KIVO_TRY(store_.set_token(name_space, digest(token)));
            KIVO_TRY(store_.set_recovery(name_space, digest(recovery)));
            return {};
        }();
        if (!changed) {
            store_.rollback();
            return std::unexpected(changed.error());
        }
        KIVO_TRY(store_.commit());
        return json_response(
            200, json{{"namespace", name_space}, {"token", token}, {"recovery", recovery}});
    }
    return refuse(404, "Unknown account action");
}

// --- The game site ----------------------------------------------------------------------

Answer<Response> Handler::site(const Target& target) {
    KIVO_TRY(method_is({"GET"}));
    const auto& s = target.segments;
    if (s.size() < 3)
        return refuse(404, "Not found");
    // The namespace, project and version must be plain text, just as on the other routes. Segments
    // from the fifth on name a file and may be encoded.
    for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), 4); ++i) {
        if (s[i].find('%') != std::string::npos)
            return refuse(400, "Percent-encoded paths are not accepted");
    }
    const auto project = KIVO_TRY(project_of(s[1], s[2]));
    if (s.size() == 3) {
        // The game link: lead to the release's web build.
        KIVO_TRY(allow_query(target, {"version"}));
        const auto version = KIVO_TRY(exact_version(query_value(target, "version").value_or("")));
        const auto release = KIVO_TRY(store_.release(project, version));
        // The site gives no access to private releases at all: unlike readable_release, it does
        // not consider a publisher key. The file lookup below keeps to the same rule.
        if (!release || release->is_private)
            return refuse(404, "Unknown release " + project + "@" + version);
        const auto manifest = KIVO_TRY(parse_json(release->manifest));
        const auto& web = manifest["web"];
        if (web.is_null())
            return refuse(404, "This release has no web build");
        Response response;
        response.status = 302;
        response.content_type = "text/plain; charset=utf-8";
        // A manifest may point to a build hosted elsewhere; otherwise the target is this site's
        // own copy. The trailing slash makes the browser resolve relative links inside the
        // version's directory.
        const std::string location = web.contains("url")
                                         ? web["url"].get<std::string>()
                                         : "/games/" + project + "/" + version + "/";
        response.headers.emplace_back("Location", location);
        response.body = "See " + location + "\n";
        return response;
    }
    KIVO_TRY(allow_query(target, {}));
    const auto version = KIVO_TRY(exact_version(s[3]));
    std::string raw_path;
    // Joins the file segments with single slashes again. With or without a slash after the version
    // the result is empty, which selects index.html below.
    for (std::size_t i = 4; i < s.size(); ++i)
        raw_path += (i > 4 ? "/" : "") + s[i];
    if (raw_path.empty())
        raw_path = "index.html";
    // Decoding happens once, on the joined path, and the result is what gets checked, so encoded
    // dots or slashes cannot slip past web_path_ok. A "+" stays a plus, as its meaning of space
    // belongs to queries.
    const auto path = percent_decode(raw_path, false);
    if (!path || !web_path_ok(*path))
        return refuse(400, "Invalid web asset path");
    const auto release = KIVO_TRY(store_.release(project, version));
    if (!release || release->is_private)
        return refuse(404, "Unknown release " + project + "@" + version);
    const auto manifest = KIVO_TRY(parse_json(release->manifest));
    const auto& files = manifest["web"].is_object() ? manifest["web"].value("files", json::object())
                                                    : json::object();
    // Files are found by exact name in the release's own list, never on the disk by name.
    if (!files.contains(*path))
        return refuse(404, "No such file in this web build");
    Response response;
    response.content_type = content_type_of(*path);
    // The name is translated to the digest from the manifest, and the blob is read by that digest;
    // the requested path has no further part in the read.
    response.body = KIVO_TRY(store_.read_blob(files[*path]["digest"].get<std::string>()));
    // Tells browsers to keep to the declared type, so a file sent as text or as a generic download
    // is not run as a script or a page.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A browser may keep a copy but has to check with the server before using it again.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

// --- Registry ---------------------------------------------------------------------------

bool Registry::authorises_upload(std::string_view target, std::string_view authorization) {
    if (!target.starts_with("/v2/"))
        return false;
    // Drops "/v2/", which has four characters, so that the namespace is the text up to the next
    // slash.
    target.remove_prefix(4);
    const auto name_space = std::string(target.substr(0, target.find('/')));
    if (!label_ok(name_space))
        return false;
    // A request with nothing but this header is enough for the key check, so the answer is
    // possible without a body. It is a check of the namespace alone; put_blob and put_release
    // authorise the real request again.
    Request request;
    request.headers.emplace("authorization", std::string(authorization));
    // The key lookup reads the shared store, so it needs the same mutex as handle.
    std::lock_guard lock(mutex_);
    Handler handler(*this, request);
    return handler.authorised(name_space);
}

Result<std::unique_ptr<Registry>> Registry::open(const std::filesystem::path& data_directory) {
    auto store = KIVO_TRY(Store::open(data_directory));
    return std::unique_ptr<Registry>(new Registry(std::move(store)));
}

Response Registry::handle(const Request& request) {
    try {
        // Held for the whole request, so requests run one at a time and no other request's writes
        // fall between a begin and its commit. Code called from here must not lock the mutex
        // again.
        std::lock_guard lock(mutex_);
        Handler handler(*this, request);
        auto answer = handler.run();
        if (!answer)
            return refusal_response(answer.error());
        return std::move(*answer);
    } catch (const std::exception& error) {
        // A stored document of an unexpected shape; refuse the request, keep serving.
        return refusal_response(Refusal(500, std::string("Internal error: ") + error.what()));
    }
}

}  // namespace kivo::devregistry
