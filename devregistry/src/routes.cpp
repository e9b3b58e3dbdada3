#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"

#include <algorithm>
#include <array>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// Every endpoint of a project: /VERSION/NAMESPACE/NAME/OPERATION[/ARGUMENT].
struct Route {
    std::string_view version;    // "v1" or "v2"
    std::size_t segments;        // 4, or 5 with an argument
    std::string_view operation;  // the segment after the project
    std::string_view method;     // "GET" also answers HEAD
    /// The query parameters allowed, checked before the endpoint runs; nothing when the
    /// endpoint checks them itself, after it has checked the publisher's key.
    std::optional<std::vector<std::string_view>> query;
    Answer<Response> (Handler::*answer)(const Call&);
};

const std::vector<Route>& routes() {
    using Q = std::vector<std::string_view>;
    static const std::vector<Route> table = {
        {"v2", 4, "releases", "GET", Q{}, &Handler::releases},
        {"v2", 4, "signing", "GET", Q{"version"}, &Handler::signing},
        {"v2", 4, "rollout", "GET", std::nullopt, &Handler::rollout},
        {"v2", 4, "rollout", "PUT", std::nullopt, &Handler::rollout},
        {"v2", 4, "analytics", "GET", Q{}, &Handler::analytics},
        {"v2", 4, "receipt", "POST", Q{}, &Handler::receipt},
        {"v2", 5, "release", "GET", Q{}, &Handler::read_release},
        {"v2", 5, "release", "PUT", std::nullopt, &Handler::put_release},
        {"v2", 5, "blob", "PUT", Q{}, &Handler::put_blob},
        {"v1", 5, "release", "GET", Q{}, &Handler::descriptor},
        {"v1", 5, "artifact", "GET", Q{"target", "part"}, &Handler::artifact},
        {"v1", 5, "rollback", "PUT", Q{}, &Handler::rollback},
    };
    return table;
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

Answer<void> Handler::method_is(std::initializer_list<std::string_view> methods) const {
    if (std::ranges::find(methods, routed_method(request_)) == methods.end())
        return refuse(405, "Method not allowed");
    return {};
}

Answer<Response> Handler::run() {
    if (request_.repeated_header)
        return refuse(400, "Repeated request header");
    if (request_.body.size() > Registry::body_cap(request_.method, request_.target))
        return refuse(413, "Request body too large");
    const auto target = KIVO_TRY(parse_target(request_.target));
    const auto& s = target.segments;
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
    if (s[0] == "v2" && s.size() == 4 && s[1] == "publishers") {
        KIVO_TRY(method_is({"POST"}));
        KIVO_TRY(allow_query(target, {}));
        return account(s[2], s[3]);
    }
    if ((s[0] != "v1" && s[0] != "v2") || (s.size() != 4 && s.size() != 5))
        return refuse(404, "Not found");
    const auto project = KIVO_TRY(project_of(s[1], s[2]));
    const std::string argument = s.size() == 5 ? s[4] : "";
    bool known_path = false;
    for (const auto& route : routes()) {
        if (route.version != s[0] || route.segments != s.size() || route.operation != s[3])
            continue;
        known_path = true;
        if (route.method != routed_method(request_))
            continue;
        if (route.query)
            KIVO_TRY(allow_query(target, *route.query));
        return (this->*route.answer)(Call{target, project, argument});
    }
    if (known_path)
        return refuse(405, "Method not allowed");
    return refuse(404, "Not found");
}

std::uint64_t Registry::body_cap(std::string_view method, std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    const bool v2 = path.starts_with("/v2/");
    if (method == "PUT" && v2 && path.find("/blob/") != std::string_view::npos)
        return blob_cap;
    if (method == "PUT" && v2 && path.find("/release/") != std::string_view::npos)
        return manifest_cap;
    return small_body_cap;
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
