/*
 * Converts a Part to and from JSON in either of two forms: a digest with a size, or the bytes
 * themselves as an array of numbers. The templates serve both the sorted and the ordered JSON
 * types. Reading reports failure by throwing, as the library expects of from_json, and
 * decode_parts turns that into a Result.
 */
#include "kivo/part.hpp"

#include "kivo/json.hpp"

#include <optional>

namespace kivo {
namespace {

template <typename Json>
void write(Json& json, const Part& part) {
    if (const auto* data = part.data()) {
        json = Json::object();
        json["digest"] = data->digest;
        json["size"] = data->size;
    } else {
        json = Json::object();
        // No data means the part is inline, so the pointer is used untested. Bytes 0 and 255 are
        // written as [0,255].
        json["inline"] = part.inline_bytes()->bytes;
    }
}

template <typename Json>
std::optional<Part::Data> as_data(const Json& json) {
    const auto digest = json.find("digest");
    const auto size = json.find("size");
    if (digest == json.end() || size == json.end() || !digest->is_string() ||
        !size->is_number_unsigned())
        return std::nullopt;
    return Part::Data{digest->template get<std::string>(), size->template get<std::uint64_t>()};
}

template <typename Json>
std::optional<Part::Inline> as_inline(const Json& json) {
    const auto bytes = json.find("inline");
    if (bytes == json.end() || !bytes->is_array())
        return std::nullopt;
    Part::Inline out;
    out.bytes.reserve(bytes->size());
    for (const auto& byte : *bytes) {
        // The range is tested before the cast, which would turn 256 into 0. An empty array skips
        // the loop and gives a part of no bytes.
        if (!byte.is_number_unsigned() || byte.template get<std::uint64_t>() > 255)
            return std::nullopt;
        out.bytes.push_back(static_cast<std::uint8_t>(byte.template get<std::uint64_t>()));
    }
    return out;
}

// The data form is tried first, so an object carrying both forms reads as data.
template <typename Json>
void read(const Json& json, Part& part) {
    if (json.is_object()) {
        if (auto data = as_data(json)) {
            part = Part(std::move(*data));
            return;
        }
        if (auto bytes = as_inline(json)) {
            part = Part(std::move(*bytes));
            return;
        }
    }
    throw Json::type_error::create(
        302,
        "an incremental part must be an object with \"digest\" and \"size\", or with \"inline\" "
        "bytes",
        &json);
}

}  // namespace

void to_json(nlohmann::json& json, const Part& part) {
    write(json, part);
}

void to_json(nlohmann::ordered_json& json, const Part& part) {
    write(json, part);
}

void from_json(const nlohmann::json& json, Part& part) {
    read(json, part);
}

void from_json(const nlohmann::ordered_json& json, Part& part) {
    read(json, part);
}

Result<std::vector<Part>> decode_parts(const nlohmann::json& json) {
    try {
        // The library calls from_json for each element, so one bad part fails the whole list. A
        // value that is not an array throws here as well.
        return json.get<std::vector<Part>>();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error::json(json_error_text(error)));
    }
}

}  // namespace kivo
