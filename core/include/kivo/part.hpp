#pragma once

#include "kivo/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kivo {

/// A piece stored in the registry as a blob and fetched by its digest (`Part::Data`).
struct PartData {
    std::string digest;
    std::uint64_t size = 0;
    friend bool operator==(const PartData&, const PartData&) = default;
};

/// A piece whose bytes travel inside the release record (`Part::Inline`).
struct PartInline {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const PartInline&, const PartInline&) = default;
};

/// One piece of an incremental archive: the archive is the concatenation of its pieces'
/// bytes, in order. In JSON the two kinds are told apart by their keys alone:
/// {"digest": …, "size": …} for `Data` and {"inline": [bytes…]} for `Inline`.
struct Part {
    // Declared outside so that they are complete (and default-constructible) here.
    using Data = PartData;
    using Inline = PartInline;

    Part() = default;
    Part(Data data) : value(std::move(data)) {}
    Part(Inline bytes) : value(std::move(bytes)) {}

    [[nodiscard]] const Data* data() const noexcept { return std::get_if<Data>(&value); }
    [[nodiscard]] const Inline* inline_bytes() const noexcept {
        return std::get_if<Inline>(&value);
    }

    friend bool operator==(const Part&, const Part&) = default;

    std::variant<Data, Inline> value;
};

/// Writes a part in its JSON form (members in the declared order).
void to_json(nlohmann::json& json, const Part& part);
void to_json(nlohmann::ordered_json& json, const Part& part);

/// Reads a part from its JSON form: an object with "digest" (string) and "size" (unsigned
/// 64-bit) is `Data`, one with "inline" (integers 0–255) is `Inline`; other members are
/// ignored. Throws the JSON library's exception otherwise, as every `from_json` does.
void from_json(const nlohmann::json& json, Part& part);
void from_json(const nlohmann::ordered_json& json, Part& part);

/// Decodes a JSON array of parts; a `Json` error names what is wrong.
[[nodiscard]] Result<std::vector<Part>> decode_parts(const nlohmann::json& json);

} // namespace kivo
