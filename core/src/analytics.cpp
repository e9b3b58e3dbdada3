/*
 * Fetches a project's statistics with one authorised HTTP request and hands the body of the answer
 * to the JSON parser. A failed send goes through `refusal::explain`, which gets the project and
 * the kind of request.
 */
#include "kivo/analytics.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"

namespace kivo {

Result<nlohmann::json> publisher_analytics(const http::Agent& agent, std::string_view base_url,
                                           std::string_view project, std::string_view key) {
    // A malformed name ends here, before a URL is built or the key is sent.
    if (!project_ok(project))
        return std::unexpected(Error::input("Expected namespace/project"));
    http::Request request;
    request.url = KIVO_TRY(registry::ProjectPaths::of(project, base_url)).analytics();
    request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
    request.body_cap = http::publisher_cap;
    auto answer = agent.send(request);
    if (!answer)
        return std::unexpected(
            refusal::explain(std::move(answer.error()), {refusal::Request::statistics, project}));
    return parse_json(answer->body);
}

}  // namespace kivo
