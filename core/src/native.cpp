#include "kivo/native.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"

#include <limits>

namespace kivo {

namespace {

using nlohmann::json;

// An optional member of the given JSON type: absent or null give nothing.
Result<std::optional<json>> optional_of(const json& object, std::string_view name,
                                        json::value_t type, std::string_view expected) {
    const json* value = json_member(object, name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (value->type() != type)
        return std::unexpected(json_invalid_type(*value, expected, name));
    return *value;
}

// A required unsigned integer no larger than `max`; floats, negatives and larger values fail.
Result<std::uint64_t> required_unsigned(const json& object, std::string_view name,
                                        std::uint64_t max, std::string_view expected) {
    const json* value = KIVO_TRY(json_required(object, name));
    if (value->is_number_unsigned() ||
        (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        const auto number = value->get<std::uint64_t>();
        if (number <= max)
            return number;
    } else if (!value->is_number_integer()) {
        return std::unexpected(json_invalid_type(*value, expected, name));
    }
    return std::unexpected(Error::json("invalid value: " + describe_json(*value) + ", expected " +
                                       std::string(expected) + " for \"" + std::string(name) +
                                       "\""));
}

Result<std::optional<json>> proof_of(const json& object) {
    return optional_of(object, "proof", json::value_t::object, "struct Proof");
}

Result<std::optional<json>> parts_of(const json& object) {
    return optional_of(object, "parts", json::value_t::array, "a sequence");
}

constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Result<Release> decode_release(const json& value) {
    KIVO_TRY(json_expect_object(value, "struct Release"));
    Release release;
    release.proof = KIVO_TRY(proof_of(value));
    release.parts = KIVO_TRY(parts_of(value));
    release.schema =
        static_cast<std::uint32_t>(KIVO_TRY(required_unsigned(value, "schema", u32_max, "u32")));
    release.project = KIVO_TRY(json_required_string(value, "project"));
    release.version = KIVO_TRY(json_required_string(value, "version"));
    release.digest = KIVO_TRY(json_required_string(value, "digest"));
    release.size = KIVO_TRY(required_unsigned(value, "size", u64_max, "u64"));
    return release;
}

Result<Blob> decode_blob(const json& value) {
    KIVO_TRY(json_expect_object(value, "struct Blob"));
    Blob blob;
    blob.proof = KIVO_TRY(proof_of(value));
    blob.parts = KIVO_TRY(parts_of(value));
    blob.digest = KIVO_TRY(json_required_string(value, "digest"));
    blob.size = KIVO_TRY(required_unsigned(value, "size", u64_max, "u64"));
    return blob;
}

Result<NativeTargets> decode_native_targets(const json& value) {
    KIVO_TRY(json_expect_object(value, "a map of native targets"));
    NativeTargets targets;
    for (const auto& [key, entry] : value.items()) {
        auto blob = decode_blob(entry);
        if (!blob)
            return std::unexpected(
                Error::json("native target \"" + key + "\": " + blob.error().display()));
        targets.emplace(key, std::move(*blob));
    }
    return targets;
}

Result<NativeChoice> select_native(std::string_view project, std::string_view version,
                                   const NativeTargets& targets) {
    const auto found = targets.find(std::string(target_key));
    if (found == targets.end()) {
        std::string message = "No native package for " + std::string(target_key) + ". Available: ";
        bool first = true;
        for (const auto& [key, blob] : targets) {
            if (!first)
                message += ", ";
            message += key;
            first = false;
        }
        // This machine's build is what does not exist; the release itself was found.
        return std::unexpected(
            Error::message(std::move(message)).with_failure_kind(FailureKind::not_found));
    }
    const Blob& blob = found->second;
    Release release{
        .proof = blob.proof,
        .parts = blob.parts,
        .schema = 1,
        .project = std::string(project),
        .version = std::string(version),
        .digest = blob.digest,
        .size = blob.size,
    };
    return NativeChoice{std::move(release), found->first};
}

}  // namespace kivo
