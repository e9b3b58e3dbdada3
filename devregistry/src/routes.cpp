#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"

#include <algorithm>
#include <array>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// One endpoint. Its path pattern is "/" and segments: a literal, "{project}" (two segments,
// the namespace and the name, checked as labels), "{argument}" (one segment, handed over as
// `Call::argument`), "{segment}" (one segment the endpoint reads from the target itself), or
// a final "*" (the rest, none or more, which the endpoint decodes itself).
struct Route {
    std::string_view path;
    std::string_view method;  // "GET" also answers HEAD
    /// The query parameters allowed, checked before the endpoint runs; nothing when the
    /// endpoint checks them itself, after it has checked the publisher's key.
    std::optional<std::vector<std::string_view>> query;
    /// The largest body the request may carry, judged before the body is read.
    std::uint64_t body_cap;
    Answer<Response> (Handler::*answer)(const Call&);
};

const std::vector<Route>& routes() {
    using Q = std::vector<std::string_view>;
    constexpr auto small = small_body_cap;
    // The first row whose path matches decides the path; rows of the same path differ by
    // method. So /v2/publishers/… is an account action, never a project's endpoint.
    static const std::vector<Route> table = {
        {"/", "GET", Q{}, small, &Handler::root},
        {"/v2/games", "GET", std::nullopt, small, &Handler::catalogue},
        {"/v2/publishers/{segment}/{segment}", "POST", Q{}, small, &Handler::account},
        {"/games/*", "GET", std::nullopt, small, &Handler::site},
        {"/v2/{project}/releases", "GET", Q{}, small, &Handler::releases},
        {"/v2/{project}/signing", "GET", Q{"version"}, small, &Handler::signing},
        {"/v2/{project}/rollout", "GET", std::nullopt, small, &Handler::rollout},
        {"/v2/{project}/rollout", "PUT", std::nullopt, small, &Handler::rollout},
        {"/v2/{project}/analytics", "GET", Q{}, small, &Handler::analytics},
        {"/v2/{project}/receipt", "POST", Q{}, small, &Handler::receipt},
        {"/v2/{project}/release/{argument}", "GET", Q{}, small, &Handler::read_release},
        {"/v2/{project}/release/{argument}", "PUT", std::nullopt, limits::manifest_bytes,
         &Handler::put_release},
        {"/v2/{project}/blob/{argument}", "PUT", Q{}, limits::package_bytes, &Handler::put_blob},
        {"/v1/{project}/release/{argument}", "GET", Q{}, small, &Handler::descriptor},
        {"/v1/{project}/artifact/{argument}", "GET", Q{"target", "part"}, small,
         &Handler::artifact},
        {"/v1/{project}/rollback/{argument}", "PUT", Q{}, small, &Handler::rollback},
    };
    return table;
}

// The pattern's parts: "/" alone is the one empty segment of the root.
std::vector<std::string_view> pattern_of(std::string_view path) {
    std::vector<std::string_view> parts;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        path.remove_prefix(slash + 1);
    }
}

// What a pattern makes of the segments of a path that it matches.
struct Match {
    /// Where the project's two segments start, when the pattern names one.
    std::optional<std::size_t> project;
    std::optional<std::size_t> argument;
    /// How many leading segments the pattern itself reads; a "*" rest is the endpoint's.
    std::size_t read = 0;
};

std::optional<Match> match(std::string_view path, const std::vector<std::string>& segments) {
    Match found;
    std::size_t at = 0;
    for (const auto part : pattern_of(path)) {
        if (part == "*") {
            found.read = at;
            return found;
        }
        const std::size_t width = part == "{project}" ? 2 : 1;
        if (at + width > segments.size())
            return std::nullopt;
        if (part == "{project}")
            found.project = at;
        else if (part == "{argument}")
            found.argument = at;
        else if (part != "{segment}" && part != segments[at])
            return std::nullopt;
        at += width;
    }
    if (at != segments.size())
        return std::nullopt;
    found.read = at;
    return found;
}

// The row that answers `method` on the path, and the first row whose path matches whatever
// its method (none when no path matches).
struct Routing {
    const Route* path = nullptr;
    Match match;
    const Route* route = nullptr;
};

Routing find_route(std::string_view method, const std::vector<std::string>& segments) {
    Routing routing;
    for (const auto& row : routes()) {
        if (routing.path == nullptr) {
            auto found = match(row.path, segments);
            if (!found)
                continue;
            routing.path = &row;
            routing.match = *found;
        } else if (row.path != routing.path->path) {
            continue;
        }
        if (row.method == method) {
            routing.route = &row;
            return routing;
        }
    }
    return routing;
}

// HEAD is answered as GET (the server leaves the body out).
std::string_view routed_method(const Request& request) {
    return request.method == "HEAD" ? std::string_view("GET") : request.method;
}

Response refusal_response(const Refusal& refusal) {
    auto response = json_response(refusal.status, json{{"error", refusal.message}});
    if (refusal.status == 401)
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

}  // namespace

Response json_response(int status, const json& body) {
    Response response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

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

std::string utc_day(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::array<char, 16> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d", &parts);
    return text.data();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

Answer<Response> Handler::root(const Call&) {
    return json_response(200, json{{"registry", "kivo-devregistry"}});
}

Answer<Response> Handler::run() {
    if (request_.repeated_header)
        return refuse(400, "Repeated request header");
    if (request_.body.size() > Registry::body_cap(request_.method, request_.target))
        return refuse(413, "Request body too large");
    const auto target = KIVO_TRY(parse_target(request_.target));
    const auto& s = target.segments;
    const auto routing = find_route(routed_method(request_), s);
    // Every identifier of the protocol is plain text: percent-encoding only hides tricks.
    const auto read = routing.path != nullptr ? routing.match.read : s.size();
    for (std::size_t i = 0; i < read; ++i) {
        if (s[i].find('%') != std::string::npos)
            return refuse(400, "Percent-encoded paths are not accepted");
    }
    if (routing.path == nullptr)
        return refuse(404, "Not found");
    std::string project, argument;
    if (const auto at = routing.match.project)
        project = KIVO_TRY(project_of(s[*at], s[*at + 1]));
    if (const auto at = routing.match.argument)
        argument = s[*at];
    if (routing.route == nullptr)
        return refuse(405, "Method not allowed");
    if (routing.route->query)
        KIVO_TRY(allow_query(target, *routing.route->query));
    return (this->*routing.route->answer)(Call{target, project, argument});
}

std::uint64_t Registry::body_cap(std::string_view method, std::string_view target) {
    // The query does not choose the route; a malformed one is refused once the body is in.
    const auto path = parse_target(target.substr(0, target.find('?')));
    if (!path)
        return small_body_cap;
    const auto routing = find_route(method, path->segments);
    return routing.route != nullptr ? routing.route->body_cap : small_body_cap;
}

std::uint64_t Registry::largest_body_cap() {
    std::uint64_t largest = 0;
    for (const auto& route : routes())
        largest = std::max(largest, route.body_cap);
    return largest;
}

bool Registry::authorises_upload(std::string_view target, std::string_view authorization) {
    if (!target.starts_with("/v2/"))
        return false;
    target.remove_prefix(4);
    const auto name_space = std::string(target.substr(0, target.find('/')));
    if (!label_ok(name_space))
        return false;
    Request request;
    request.headers.emplace("authorization", std::string(authorization));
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
