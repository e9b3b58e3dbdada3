#include "kivo/json.hpp"

#include <utility>
#include <vector>

namespace kivo {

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

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                              std::string_view member) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected) +
           " for \"" + std::string(member) + "\"";
}

bool nested_deeper_than(const nlohmann::json& value, std::size_t levels) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        if (level > levels)
            return true;
        for (const auto& child : *node)
            pending.emplace_back(&child, level + 1);
    }
    return false;
}

Result<nlohmann::json> parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error::json(json_error_text(error)));
    }
}

template <typename Json>
Result<std::string> dump_json(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error::json(json_error_text(error)));
    }
}

template Result<std::string> dump_json(const nlohmann::json&);
template Result<std::string> dump_json(const nlohmann::ordered_json&);

}  // namespace kivo
