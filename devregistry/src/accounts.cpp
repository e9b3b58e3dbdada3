// Publisher accounts and the bearer keys that authorise a namespace's changes.
#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// An empty result means the random generator failed, so callers test for it before they store or
// send anything. On success the 32 random bytes come back as 64 hex digits.
std::string random_secret() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), bytes.size()) != 1)
        return {};
    return hex(bytes);
}

// Gives false when nothing is stored, so a revoked key matches no credential. The sizes are
// compared first because CRYPTO_memcmp reads the same number of bytes from both sides; its running
// time does not show where they first differ.
bool same_secret(std::string_view presented_hash, const std::optional<std::string>& stored) {
    return stored && stored->size() == presented_hash.size() &&
           CRYPTO_memcmp(stored->data(), presented_hash.data(), presented_hash.size()) == 0;
}

}  // namespace

std::optional<std::string_view> bearer(const Request& request) {
    const auto value = request.header("authorization");
    // Seven is the length of "bearer " with its space. A header of exactly those seven characters
    // passes and yields an empty credential, which presents() treats as missing.
    if (!value || value->size() < 7)
        return std::nullopt;
    std::string scheme(value->substr(0, 7));
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "bearer ")
        return std::nullopt;
    return value->substr(7);
}

// `secret` picks the digest to check, so keys and recovery codes share one path. A namespace
// nobody has claimed gets the same 403 as a wrong credential.
Answer<void> Handler::presents(const std::string& name_space,
                               std::optional<std::string> Publisher::*secret,
                               std::string_view missing, std::string wrong) {
    const auto presented = bearer(request_);
    if (!presented || presented->empty())
        return refuse(401, std::string(missing));
    const auto publisher = KIVO_TRY(store_.publisher(name_space));
    // Hashing first makes the comparison independent of the secret's length and content.
    if (!publisher || !same_secret(digest(*presented), (*publisher).*secret))
        return refuse(403, std::move(wrong));
    return {};
}

Answer<void> Handler::authorise(const std::string& name_space) {
    return presents(name_space, &Publisher::token_hash, "Publisher authorization required",
                    "This key does not authorise the namespace " + name_space);
}

// Also false when the store fails, since the refusal and its status are dropped here; account()
// calls authorise() directly to pass them on.
bool Handler::authorised(const std::string& name_space) {
    return authorise(name_space).has_value();
}

Answer<Response> Handler::account(const Call& call) {
    // Routed as /v2/publishers/NAMESPACE/ACTION.
    const auto& name_space = call.target.segments[2];
    // For /v2/publishers/acme/rotate, segment 2 is "acme" and segment 3 is "rotate". Neither index
    // is checked here, so the route has to guarantee four segments.
    const auto& action = call.target.segments[3];
    if (!label_ok(name_space))
        return refuse(400, "Invalid namespace");
    if (action == "signup") {
        if (name_space == "publishers")
            return refuse(409, "Namespace reserved");
        const auto token = random_secret();
        const auto recovery = random_secret();
        if (token.empty() || recovery.empty())
            return refuse(500, "No randomness available");
        // The store receives digests only, so this answer is the one place where the plain key and
        // code appear.
        if (!KIVO_TRY(store_.claim(name_space, digest(token), digest(recovery))))
            return refuse(409, "Namespace already claimed");
        return json_response(
            200, json{{"namespace", name_space}, {"token", token}, {"recovery", recovery}});
    }
    if (action == "rotate" || action == "revoke") {
        KIVO_TRY(authorise(name_space));
        // Revoking leaves the recovery digest in place. Afterwards rotate answers 403 to every
        // key, and recover is the way to a new one.
        if (action == "revoke") {
            KIVO_TRY(store_.set_token(name_space, std::nullopt));
            return json_response(200, json{{"namespace", name_space}, {"revoked", true}});
        }
        const auto token = random_secret();
        if (token.empty())
            return refuse(500, "No randomness available");
        KIVO_TRY(store_.set_token(name_space, digest(token)));
        return json_response(200, json{{"namespace", name_space}, {"token", token}});
    }
    if (action == "recover") {
        KIVO_TRY(presents(name_space, &Publisher::recovery_hash, "Recovery code required",
                          "Invalid recovery code for " + name_space));
        // The code is spent: the answer carries a fresh key and a fresh code.
        const auto token = random_secret();
        // Both secrets are drawn before anything is written, so a failure here leaves the old code
        // usable.
        const auto recovery = random_secret();
        if (token.empty() || recovery.empty())
            return refuse(500, "No randomness available");
        // Key and code change together or not at all; otherwise a failure between the two writes
        // could leave a new key in force beside a code that still works.
        KIVO_TRY(store_.transaction([&]() -> Answer<void> {
            KIVO_TRY(store_.set_token(name_space, digest(token)));
            KIVO_TRY(store_.set_recovery(name_space, digest(recovery)));
            return {};
        }));
        return json_response(
            200, json{{"namespace", name_space}, {"token", token}, {"recovery", recovery}});
    }
    return refuse(404, "Unknown account action");
}

}  // namespace kivo::devregistry
