#include "kivo/json.hpp"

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
