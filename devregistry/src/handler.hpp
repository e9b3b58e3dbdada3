#pragma once

// What the files of one request share: the handler that answers it, whose endpoints live in
// files named after what they serve (reads, publishing, rollouts, accounts, the game site),
// and the small helpers they have in common.
#include "answer.hpp"
#include "kivo_devregistry/registry.hpp"
#include "target.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::devregistry {

[[nodiscard]] Response json_response(int status, const nlohmann::json& body);

/// "NAMESPACE/NAME" when both are labels; refuses them otherwise.
[[nodiscard]] Answer<std::string> project_of(const std::string& name_space,
                                             const std::string& name);
[[nodiscard]] Answer<std::string> exact_version(const std::string& text);
[[nodiscard]] std::string name_space_of(std::string_view project);
/// The UTC day of `when` as YYYY-MM-DD.
[[nodiscard]] std::string utc_day(std::time_t when);

/// The bearer credential of the request, or nothing when it has none in that form.
[[nodiscard]] std::optional<std::string_view> bearer(const Request& request);

/// What an endpoint is called with: the parsed target, the checked project and the path
/// segment after the operation (both empty where the route names none).
struct Call {
    const Target& target;
    const std::string& project;
    const std::string& argument;
};

// One request in flight: the routing and every endpoint.
class Handler {
  public:
    Handler(Registry& registry, const Request& request)
        : store_(registry.store_), request_(request) {}

    Answer<Response> run();

    /// True when the request carries the bearer key of the namespace.
    bool authorised(const std::string& name_space);

    // The endpoints, routed by the table in routes.cpp.
    Answer<Response> root(const Call& call);
    Answer<Response> catalogue(const Call& call);
    Answer<Response> account(const Call& call);
    Answer<Response> site(const Call& call);
    Answer<Response> releases(const Call& call);
    Answer<Response> read_release(const Call& call);
    Answer<Response> descriptor(const Call& call);
    Answer<Response> signing(const Call& call);
    Answer<Response> artifact(const Call& call);
    Answer<Response> receipt(const Call& call);
    Answer<Response> put_blob(const Call& call);
    Answer<Response> put_release(const Call& call);
    Answer<Response> rollback(const Call& call);
    Answer<Response> rollout(const Call& call);
    Answer<Response> analytics(const Call& call);

  private:
    /// Checks the bearer credential against one of the namespace's stored secrets: 401 with
    /// `missing` when there is none, 403 with `wrong` when it does not match.
    Answer<void> presents(const std::string& name_space,
                          std::optional<std::string> Publisher::*secret, std::string_view missing,
                          std::string wrong);
    Answer<void> authorise(const std::string& name_space);
    Answer<StoredRelease> readable_release(const std::string& project, const std::string& version);
    Answer<std::vector<StoredRelease>> public_releases(const std::string& project);
    Answer<nlohmann::json> history(const std::string& project);
    Answer<nlohmann::json> rollout_document(const std::string& project);
    Answer<std::optional<std::string>> transfer_id();

    Store& store_;
    const Request& request_;
};

}  // namespace kivo::devregistry
