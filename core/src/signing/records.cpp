// JSON forms of the signing records: `Delegation`, `Proof` and the signing `Policy`.
// Messages name the member and what was expected, e.g.
// `invalid type: string "5", expected an unsigned 32-bit integer for "generation"`.

#include "kivo/json.hpp"
#include "kivo/signing.hpp"

#include <limits>

namespace kivo::signing {

namespace {

using nlohmann::json;

Result<std::uint32_t> required_u32(const json& object, std::string_view name) {
    const json* value = KIVO_TRY(json_required(object, name));
    // Non-negative integers parse as unsigned; negative ones and fractions are refused
    // rather than converted.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return std::unexpected(Error::json("invalid value: " + describe_json(*value) +
                                           ", expected an unsigned 32-bit integer for \"" +
                                           std::string(name) + "\""));
    return std::unexpected(json_invalid_type(*value, "an unsigned 32-bit integer", name));
}

}  // namespace

Result<Delegation> decode_delegation(const json& value) {
    KIVO_TRY(json_expect_object(value, "a delegation"));
    Delegation delegation{};
    delegation.root = KIVO_TRY(json_required_string(value, "root"));
    delegation.key = KIVO_TRY(json_required_string(value, "key"));
    delegation.generation = KIVO_TRY(required_u32(value, "generation"));
    delegation.certificate = KIVO_TRY(json_required_string(value, "certificate"));
    return delegation;
}

Result<Proof> decode_proof(const json& value) {
    KIVO_TRY(json_expect_object(value, "a proof"));
    const json* delegation = KIVO_TRY(json_required(value, "delegation"));
    Proof proof{};
    proof.delegation = KIVO_TRY(decode_delegation(*delegation));
    proof.signature = KIVO_TRY(json_required_string(value, "signature"));
    return proof;
}

Result<Policy> decode_policy(std::string_view body) {
    // The parser refuses anything but white space after the document.
    const json value = KIVO_TRY(parse_json(body));
    KIVO_TRY(json_expect_object(value, "a signing policy"));
    Policy policy;
    if (const auto found = value.find("delegation"); found != value.end() && !found->is_null())
        policy.delegation = KIVO_TRY(decode_delegation(*found));
    policy.legacy = KIVO_TRY(json_required_bool(value, "legacy"));
    return policy;
}

// The ordered type keeps the members as listed here, where plain json would sort them by name. The
// names must match those decode_delegation reads.
nlohmann::ordered_json encode(const Delegation& delegation) {
    return {{"root", delegation.root},
            {"key", delegation.key},
            {"generation", delegation.generation},
            {"certificate", delegation.certificate}};
}

// Nests the delegation as an object, the shape decode_proof expects, with its own member order
// kept.
nlohmann::ordered_json encode(const Proof& proof) {
    return {{"delegation", encode(proof.delegation)}, {"signature", proof.signature}};
}

}  // namespace kivo::signing
