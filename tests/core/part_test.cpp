/*
 * Checks the JSON form of a part in both directions. A part is either a digest with a size or a
 * list of inline bytes, and the keys present decide which. The first test decodes one part at a
 * time and expects a value or an error, the second writes a list and reads it back.
 */
#include "kivo/json.hpp"
#include "kivo/part.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::Error;
using kivo::Part;

TEST(PartJson, TellsTheTwoKindsApartByTheirKeys) {
    // An empty optional marks JSON that must be refused. Inline numbers have to fit a byte, so 255
    // passes and 256 fails, and a size of 1.0 fails although it is whole.
    const struct {
        const char* json;
        std::optional<Part> part;
    } cases[] = {
        {R"({"digest":"ab","size":7})", Part(Part::Data{"ab", 7})},
        {R"({"size":7,"digest":"ab","extra":1})", Part(Part::Data{"ab", 7})},
        {R"({"inline":[0,1,255]})", Part(Part::Inline{{0, 1, 255}})},
        {R"({"inline":[]})", Part(Part::Inline{})},
        {R"({"digest":"ab","size":18446744073709551615})",
         Part(Part::Data{"ab", 18446744073709551615ULL})},
        {R"({"inline":[256]})", std::nullopt},
        {R"({"inline":[-1]})", std::nullopt},
        {R"({"inline":[1.5]})", std::nullopt},
        {R"({"inline":"AAE="})", std::nullopt},
        {R"({"digest":"ab"})", std::nullopt},
        {R"({"digest":"ab","size":-1})", std::nullopt},
        {R"({"digest":"ab","size":1.0})", std::nullopt},
        {R"({"digest":1,"size":1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = kivo::decode_parts(nlohmann::json::array({*kivo::parse_json(c.json)}));
        // This has to stop the test on a mismatch, because the branches below read the value or
        // the error without asking again.
        ASSERT_EQ(decoded.has_value(), c.part.has_value());
        if (c.part) {
            EXPECT_EQ(decoded->at(0), *c.part);
        } else {
            EXPECT_TRUE(decoded.error().is<Error::Json>());
            EXPECT_NE(decoded.error().display().find("incremental part"), std::string::npos)
                << decoded.error().display();
        }
    }
}

TEST(PartJson, WritesCompactlyInDeclaredOrder) {
    const std::vector<Part> parts = {Part(Part::Data{"ab", 7}), Part(Part::Inline{{0, 255}})};
    EXPECT_EQ(*kivo::dump_json(nlohmann::ordered_json(parts)),
              R"([{"digest":"ab","size":7},{"inline":[0,255]}])");
    // nlohmann::json sorts its keys, and digest sorts before size, so both JSON types give the
    // same text.
    EXPECT_EQ(*kivo::dump_json(nlohmann::json(parts)),
              R"([{"digest":"ab","size":7},{"inline":[0,255]}])");
    EXPECT_EQ(*kivo::decode_parts(nlohmann::json(parts)), parts);
}

}  // namespace
