/*
 * Turns members of a JSON object into typed C++ values, or into a failure that names the member at
 * fault. Some readers pass straight through to the shared JSON helpers; the others look the member
 * up with `json_member` and take a null pointer to mean it is absent, which gives an empty value
 * and no error. Types are tested before `get`, because nlohmann's `get` throws on a mismatch. No
 * state is kept between calls.
 */
#include "kivo_app/app/decode.hpp"

#include "kivo/json.hpp"

namespace kivo::app::decode {

namespace {

using nlohmann::json;

}  // namespace

Outcome<void> expect_object(const json& value, std::string_view what) {
    return json_expect_object(value, what);
}

Outcome<std::string> required_string(const json& object, std::string_view name) {
    return json_required_string(object, name);
}

Outcome<bool> required_bool(const json& object, std::string_view name) {
    return KIVO_TRY(json_required_bool(object, name));
}

Outcome<std::optional<std::string>> optional_string(const json& object, std::string_view name) {
    return json_optional_string(object, name);
}

Outcome<std::optional<std::uint8_t>> optional_u8(const json& object, std::string_view name) {
    const json* value = json_member(object, name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    // Both integer kinds are tested because nlohmann stores signed and unsigned numbers apart, and
    // a value built in code may be a signed 7.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(value->get<std::uint64_t>());
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
        value->get<std::int64_t>() <= 255)
        return static_cast<std::uint8_t>(value->get<std::int64_t>());
    // Whole numbers out of range, such as 256 or -1, end here with a value error; 1.5 or "7" goes
    // on to the type error below.
    if (value->is_number_integer())
        return fail("invalid value: " + describe_json(*value) +
                    ", expected an integer from 0 to 255 " + "for \"" + std::string(name) + "\"");
    return std::unexpected(json_invalid_type(*value, "an integer from 0 to 255", name));
}

Outcome<std::string> string_or_empty(const json& object, std::string_view name) {
    const json* value = json_member(object, name);
    if (value == nullptr)
        return std::string();
    // Only an absent member reads as empty: an explicit null is a type error here, unlike in
    // `optional_u8`.
    if (!value->is_string())
        return std::unexpected(json_invalid_type(*value, "a string", name));
    return value->get<std::string>();
}

Outcome<std::vector<std::string>> string_list(const json& object, std::string_view name) {
    const json* value = json_member(object, name);
    if (value == nullptr)
        return std::vector<std::string>{};
    if (!value->is_array())
        return std::unexpected(json_invalid_type(*value, "an array of strings", name));
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const json& item : *value) {
        // One wrong item fails the whole list, and the error names it as `name[]`, without its
        // index.
        if (!item.is_string())
            return std::unexpected(json_invalid_type(item, "a string", std::string(name) + "[]"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Outcome<std::map<std::string, std::string>> string_map(const json& object, std::string_view name) {
    const json* value = json_member(object, name);
    if (value == nullptr)
        return std::map<std::string, std::string>{};
    if (!value->is_object())
        return std::unexpected(json_invalid_type(*value, "an object of strings", name));
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value->items()) {
        // The error names the member by its path: key `b` in map `a` is reported as `a.b`.
        if (!item.is_string())
            return std::unexpected(
                json_invalid_type(item, "a string", std::string(name) + "." + std::string(key)));
        out.emplace(key, item.get<std::string>());
    }
    return out;
}

}  // namespace kivo::app::decode
