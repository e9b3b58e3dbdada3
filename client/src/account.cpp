#include "kivo_client/account.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"

#include <algorithm>
#include <optional>

namespace kivo::client {

namespace {

using nlohmann::json;

constexpr std::uint64_t answer_limit = 4096;

}  // namespace

Outcome<json> account(const RegistryClient& registry, key_store::KeyStore& keys,
                      std::string_view name_space, std::string_view action,
                      std::string_view secret) {
    if (!label_ok(name_space))
        return fail("Invalid namespace", FailureKind::invalid_input);
    constexpr std::string_view actions[] = {"connect", "signup", "rotate", "revoke", "recover"};
    if (std::ranges::find(actions, action) == std::end(actions))
        return fail("Unknown account action", FailureKind::invalid_input);
    const std::string& base = registry.base_url();
    if (action == "connect") {
        if (!hex_ok(secret, 64, HexCase::either))
            return fail("Invalid publisher key", FailureKind::invalid_input);
        KIVO_TRY(keys.ready(key_store::Access::write));
        KIVO_TRY(key_store::store_publisher_key(keys, base, name_space, secret));
        return json::object();
    }

    // What the registry hands out exists nowhere else once it has acted (a claimed namespace
    // cannot be claimed again, a spent recovery code not spent again), so a store that could
    // not take it stops the action before the request.
    KIVO_TRY(keys.ready(key_store::Access::write));
    std::optional<std::string> credential;
    if (action == "recover")
        credential = std::string(secret);
    else if (action != "signup")
        credential = KIVO_TRY(key_store::load_publisher_key(keys, base, name_space));
    http::Request request;
    request.method = http::Method::Post;
    request.url = registry::at(base, KIVO_TRY(registry::account(name_space, action)));
    request.body_cap = answer_limit;
    if (credential)
        request.headers.emplace_back("Authorization", "Bearer " + *credential);
    // One attempt: the registry acts on these at once, and a repeat could act twice.
    const refusal::Request asked = action == "signup"   ? refusal::Request::signup
                                   : action == "rotate" ? refusal::Request::rotate
                                   : action == "revoke" ? refusal::Request::revoke
                                                        : refusal::Request::recover;
    auto answer = registry.agent().send(request);
    if (!answer)
        return std::unexpected(Failure(refusal::explain(
            std::move(answer.error()), {.request = asked, .project = name_space})));
    const auto body = KIVO_TRY(parse_json(answer->body));

    const json* token = nullptr;
    if (body.is_object())
        if (const auto found = body.find("token"); found != body.end() && found->is_string())
            token = &*found;
    json recovery = nullptr;
    if (body.is_object())
        if (const auto found = body.find("recovery"); found != body.end())
            recovery = *found;
    json result{{"recovery", std::move(recovery)}};

    // The registry has acted: from here on nothing it gave may be lost. A store that fails
    // now (locked or stopped since the check) leaves the key with the user, in the answer.
    Result<void> kept;
    if (token != nullptr)
        kept = key_store::store_publisher_key(keys, base, name_space, token->get<std::string>());
    else if (action == "revoke")
        kept = key_store::delete_publisher_key(keys, base, name_space);
    if (!kept) {
        Failure failure =
            Failure(kept.error())
                .context(token != nullptr
                             ? "The publisher key could not be stored"
                             : "The revoked key could not be removed from the key store");
        result[std::string(store_error_member)] = failure.render();
        if (token != nullptr)
            result[std::string(unsaved_key_member)] = *token;
    }
    return result;
}

std::optional<std::string> store_failure(const json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto found = answer.find(store_error_member);
    if (found == answer.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}  // namespace kivo::client
