/*
 * Feeds text and values through parse_json and dump_json, and checks the wording of errors, the
 * nesting limit and the exact bytes written.
 */
#include "kivo/error.hpp"
#include "kivo/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::Error;

TEST(Json, ErrorsNameTheProblemAndPlace) {
    auto parsed = kivo::parse_json("{\"a\": }");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is<Error::Json>());
    EXPECT_NE(parsed.error().display().find("line 1, column 7"), std::string::npos)
        << parsed.error().display();
    // nlohmann::json opens its own exception messages with this marker, which must not reach the
    // displayed text.
    EXPECT_EQ(parsed.error().display().find("[json.exception"), std::string::npos);
}

TEST(Json, NestingTooDeepIsRefusedBeforeItCanExhaustTheStack) {
    const auto nested = [](std::size_t depth) {
        return "{\"size\":1,\"parts\":" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // Copying a document this deep used to overflow the stack, e.g. in the release decoder.
    auto deep = kivo::parse_json(nested(100'000));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().is<Error::Json>());
    // The object is level one and its opening text fills columns 1 to 18. The 511 brackets still
    // allowed end at column 529, so column 530 holds level 513.
    EXPECT_EQ(deep.error().display(),
              "parse error at line 1, column 530: more than 512 nested arrays and objects");

    auto limit = kivo::parse_json(nested(512));
    ASSERT_TRUE(limit) << limit.error().display();
    const nlohmann::json copy = *limit;
    EXPECT_EQ(copy, *limit);
    EXPECT_FALSE(kivo::parse_json(nested(513)));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(kivo::parse_json("[\"\\\"" + std::string(1000, '[') + "\"]"));
}

TEST(Json, CompactTextKeepsUtf8AndRefusesBrokenText) {
    EXPECT_EQ(*kivo::dump_json(nlohmann::json{{"b", 1}, {"a", "caf\xc3\xa9"}}),
              "{\"a\":\"caf\xc3\xa9\",\"b\":1}");
    // The byte 0xff never occurs in UTF-8, so dumping must return an error instead of throwing or
    // substituting.
    EXPECT_FALSE(kivo::dump_json(nlohmann::json("\xff")));
}

}  // namespace
