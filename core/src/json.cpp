/*
 * Guards JSON nesting depth, reads typed members and turns the library's exceptions into `Error`
 * results. Text entering through `parse_json` is first scanned for depth, and reaches the parser
 * only if it passes. The member readers build on `json_member`, which tells absence from an
 * explicit null, and their type errors share the wording of `describe_json`. A value already in
 * memory has no source text, so its depth check works out the column its compact text would give.
 * The functions keep no state between calls.
 */
#include "kivo/json.hpp"

namespace kivo {

std::optional<JsonPosition> json_too_deep(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    JsonPosition at{1, 0};
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        ++at.column;
        if (in_string) {
            // An escape covers just the next byte, so in `"\\"` the second backslash is consumed
            // here and the quote after it still closes the string. Without this, brackets inside
            // strings could be counted as nesting.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return at;
            break;
        case ']':
        case '}':
            // A stray closing bracket leaves the depth at 0, since the unsigned count would
            // otherwise wrap to a huge value and exceed the limit at the next opening.
            if (depth > 0)
                --depth;
            break;
        case '\n':
            ++at.line;
            at.column = 0;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

// Drops the library's leading tag, so `[json.exception.parse_error.101] parse error` becomes
// `parse error`. Text without that tag is returned whole.
std::string json_error_text(const nlohmann::json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    return std::string(text);
}

std::string describe_json(const nlohmann::json& value) {
    using nlohmann::json;
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "object";
    case json::value_t::array:
        return "array";
    case json::value_t::string:
        return "string " + value.dump();
    case json::value_t::boolean:
        return "boolean " + value.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer " + value.dump();
    case json::value_t::number_float:
        return "number " + value.dump();
    case json::value_t::binary:
        return "binary";
    case json::value_t::discarded:
        return "discarded";
    }
    return "unknown";
}

// For the value 5, expected `a string` and member `name`, this gives: invalid type: integer 5,
// expected a string for "name".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                              std::string_view member) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected) +
           " for \"" + std::string(member) + "\"";
}

Error json_invalid_type(const nlohmann::json& value, std::string_view expected,
                        std::string_view member) {
    return Error::json(invalid_type_text(value, expected, member));
}

Result<void> json_expect_object(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object())
        return std::unexpected(Error::json("invalid type: " + describe_json(value) + ", expected " +
                                           std::string(what)));
    return {};
}

// The pointer refers into `object`, so it must not outlive it. A member holding JSON null gives a
// non-null pointer; nullptr means absent.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name) {
    // `find` finds nothing in a value that is no object.
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Returns a copy, and makes an absent member and an explicit null indistinguishable.
nlohmann::json json_member_or_null(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* found = json_member(object, name);
    return found == nullptr ? nlohmann::json(nullptr) : *found;
}

// A null member counts as present here, so the typed readers report it as an invalid type, not as
// a missing field.
Result<const nlohmann::json*> json_required(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* value = json_member(object, name);
    if (value == nullptr)
        return std::unexpected(Error::json("missing field \"" + std::string(name) + "\""));
    return value;
}

Result<std::string> json_required_string(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* value = KIVO_TRY(json_required(object, name));
    if (!value->is_string())
        return std::unexpected(Error::json(invalid_type_text(*value, "a string", name)));
    return value->get<std::string>();
}

Result<bool> json_required_bool(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json* value = KIVO_TRY(json_required(object, name));
    if (!value->is_boolean())
        return std::unexpected(json_invalid_type(*value, "a boolean", name));
    return value->get<bool>();
}

// Absent and null both give an empty optional; a value of another type is still an error.
Result<std::optional<std::string>> json_optional_string(const nlohmann::json& object,
                                                        std::string_view name) {
    const nlohmann::json* value = json_member(object, name);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(json_invalid_type(*value, "a string", name));
    return value->get<std::string>();
}

namespace {

// The compact text's width of `value` at `depth` (its own brackets counted), or, in `found`,
// the column just past `before` where an array or object deeper than `limit` opens.
std::size_t compact_width(const nlohmann::json& value, std::size_t depth, std::size_t limit,
                          std::size_t before, std::optional<std::size_t>& found) {
    // The replace handler keeps invalid UTF-8 from throwing while a width is measured.
    const auto text_width = [](const nlohmann::json& scalar) {
        return scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    };
    if (!value.is_structured())
        return text_width(value);
    if (depth > limit) {
        // With limit 2, `{"a":[[1]]}` has 6 bytes before the inner array, so the column is 7.
        found = before + 1;
        return 0;
    }
    std::size_t width = 1;  // the opening bracket
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first)
            ++width;  // the comma
        first = false;
        // Dumping the key as a JSON string counts its quotes and escapes too.
        if (value.is_object())
            width += text_width(nlohmann::json(member.key())) + 1;  // the key and its colon
        width += compact_width(*member, depth + 1, limit, before + width, found);
        // Once `found` is set the width is only partial, so callers stop adding to it.
        if (found)
            return width;
    }
    return width + 1;  // the closing bracket
}

// Whether an array or object of `value`, at `depth`, lies deeper than `limit`: the cheap
// question asked first, which writes no text.
bool deeper_than(const nlohmann::json& value, std::size_t depth, std::size_t limit) {
    if (!value.is_structured())
        return false;
    // Stopping here also bounds the recursion to one level past the limit, however deep the value
    // is.
    if (depth > limit)
        return true;
    for (const auto& member : value)
        if (deeper_than(member, depth + 1, limit))
            return true;
    return false;
}

}  // namespace

// Depth starts at 1 for the outermost bracket, matching the text scan. The line is 1 because
// compact text has no line breaks.
std::optional<JsonPosition> json_value_too_deep(const nlohmann::json& value, std::size_t limit) {
    if (!deeper_than(value, 1, limit))
        return std::nullopt;
    std::optional<std::size_t> found;
    compact_width(value, 1, limit, 0, found);
    if (!found)
        return std::nullopt;
    return JsonPosition{1, *found};
}

// The message names `max_json_depth`, so `at` should come from a check made with that limit.
Error json_too_deep_error(JsonPosition at) {
    return Error::json("parse error at line " + std::to_string(at.line) + ", column " +
                       std::to_string(at.column) + ": more than " + std::to_string(max_json_depth) +
                       " nested arrays and objects");
}

// Text that is both too deep and malformed gets the depth error, wherever the syntax fault lies.
Result<nlohmann::json> parse_json(std::string_view text) {
    if (const auto at = json_too_deep(text, max_json_depth))
        return std::unexpected(json_too_deep_error(*at));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error::json(json_error_text(error)));
    }
}

// Dumping throws on strings that are not valid UTF-8, which becomes an `Error` here.
template <typename Json>
Result<std::string> dump_json(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error::json(json_error_text(error)));
    }
}

// The template's body lives in this source file, so another JSON type needs its own instantiation
// here to link.
template Result<std::string> dump_json(const nlohmann::json&);
template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
