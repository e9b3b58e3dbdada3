/*
 * Parses, measures and prints JSON through kivo's helpers and checks both the results and the
 * exact error texts. Nesting depth is tested in two ways, once on text before parsing and once on
 * a parsed value, and the two must agree on where a document becomes too deep. The last test goes
 * through the readers for object members, which turn absent, null and mistyped values into
 * different results.
 */
#include "kivo/error.hpp"
#include "kivo/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kivo::Error;

TEST(Json, ErrorsNameTheProblemAndPlace) {
    auto parsed = kivo::parse_json("{\"a\": }");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is<Error::Json>());
    // Columns count from 1: in {"a": } the closing brace, where a value was expected, is the
    // seventh character.
    EXPECT_NE(parsed.error().display().find("line 1, column 7"), std::string::npos)
        << parsed.error().display();
    // The prefix that nlohmann's own exception messages begin with must not reach the caller.
    EXPECT_EQ(parsed.error().display().find("[json.exception"), std::string::npos);
}

TEST(Json, NestingTooDeepIsRefusedBeforeItCanExhaustTheStack) {
    // One object around depth - 1 arrays, so depth must be at least 1. The text before the first
    // bracket is 18 characters long, which puts the 512th array, level 513, at column 18 + 512 =
    // 530.
    const auto nested = [](std::size_t depth) {
        return "{\"size\":1,\"parts\":" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // Copying a document this deep used to overflow the stack, e.g. in the release decoder.
    auto deep = kivo::parse_json(nested(100'000));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().is<Error::Json>());
    EXPECT_EQ(deep.error().display(),
              "parse error at line 1, column 530: more than 512 nested arrays and objects");

    // 512 levels are the most allowed, and a document at that limit must still survive being
    // copied and compared.
    auto limit = kivo::parse_json(nested(512));
    ASSERT_TRUE(limit) << limit.error().display();
    const nlohmann::json copy = *limit;
    EXPECT_EQ(copy, *limit);
    EXPECT_FALSE(kivo::parse_json(nested(513)));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(kivo::parse_json("[\"\\\"" + std::string(1000, '[') + "\"]"));
}

// A parsed value is found too deep where its compact text would be.
TEST(Json, AParsedValueIsTooDeepWhereItsTextWouldBe) {
    const char* texts[] = {
        "1",
        "[]",
        "[[]]",
        "[[[]]]",
        R"({"a":{"b":[1]}})",
        R"([1,"[[[",{"x":[2]}])",
        R"({"k\"[":[true,null,2.5,{"y":{}}],"z":[[[0]]]})",
        R"([{},[],{"a":[[{}]]}])",
    };
    for (const char* text : texts) {
        const auto value = nlohmann::json::parse(text);
        // Limits from 0 to 4 fall on both sides of the depth of most texts. Compact text is used
        // because a column is meaningful only for one exact spelling of the value.
        for (std::size_t limit = 0; limit < 5; ++limit) {
            const auto expected = kivo::json_too_deep(value.dump(), limit);
            const auto found = kivo::json_value_too_deep(value, limit);
            ASSERT_EQ(found.has_value(), expected.has_value()) << text << " " << limit;
            if (found) {
                EXPECT_EQ(found->column, expected->column) << text << " " << limit;
            }
        }
    }
    const auto deep = kivo::parse_json("[" + std::string(600, '[') + std::string(600, ']') + "]");
    ASSERT_FALSE(deep);
    // Both documents are 601 arrays deep. This one is parsed by nlohmann directly, which bypasses
    // the limit, so that the check on the value has something to refuse.
    EXPECT_EQ(kivo::json_too_deep_error(
                  *kivo::json_value_too_deep(
                      nlohmann::json::parse(std::string(601, '[') + std::string(601, ']')),
                      kivo::max_json_depth))
                  .display(),
              deep.error().display());
}

TEST(Json, CompactTextKeepsUtf8AndRefusesBrokenText) {
    // Objects print their keys in sorted order, so "a" comes first although "b" was given first.
    // The two bytes of é stay as they are and are not turned into an escape.
    EXPECT_EQ(*kivo::dump_json(nlohmann::json{{"b", 1}, {"a", "caf\xc3\xa9"}}),
              "{\"a\":\"caf\xc3\xa9\",\"b\":1}");
    // The byte 0xff never occurs in UTF-8. The failure comes back as an error result, not as an
    // exception.
    EXPECT_FALSE(kivo::dump_json(nlohmann::json("\xff")));
}

// The member readers every decoder uses: what each makes of absent, null, mistyped and
// non-object values, in the decoder's words.
TEST(Json, MemberReadersTellAbsentNullAndMistypedApart) {
    const auto doc = nlohmann::json::parse(R"({"s":"x","n":null,"b":true,"i":5})");
    EXPECT_EQ(kivo::json_member(doc, "absent"), nullptr);
    // Looking for a member in an array or a string gives null like an absent member, so callers
    // need not check for an object first.
    EXPECT_EQ(kivo::json_member(nlohmann::json::array({1}), "s"), nullptr);
    EXPECT_EQ(kivo::json_member(nlohmann::json("s"), "s"), nullptr);
    EXPECT_EQ(kivo::json_member_or_null(doc, "s"), "x");
    EXPECT_TRUE(kivo::json_member_or_null(doc, "absent").is_null());
    EXPECT_TRUE(kivo::json_member_or_null(nlohmann::json(3), "s").is_null());

    EXPECT_EQ(kivo::json_required_bool(doc, "b").value(), true);
    EXPECT_EQ(kivo::json_required_bool(doc, "absent").error().display(),
              "missing field \"absent\"");
    EXPECT_EQ(kivo::json_required_bool(doc, "i").error().display(),
              "invalid type: integer 5, expected a boolean for \"i\"");
    EXPECT_EQ(kivo::json_optional_string(doc, "s").value(), "x");
    // For an optional string, null and absent both mean no value, whereas a value of another type
    // is still an error.
    EXPECT_EQ(kivo::json_optional_string(doc, "n").value(), std::nullopt);
    EXPECT_EQ(kivo::json_optional_string(doc, "absent").value(), std::nullopt);
    EXPECT_EQ(kivo::json_optional_string(doc, "b").error().display(),
              "invalid type: boolean true, expected a string for \"b\"");

    EXPECT_TRUE(kivo::json_expect_object(doc, "a release"));
    // The description passed in is put after "expected" word for word, so it has to read as a noun
    // phrase.
    EXPECT_EQ(kivo::json_expect_object(nlohmann::json::array(), "a release").error().display(),
              "invalid type: array, expected a release");
    EXPECT_EQ(kivo::json_invalid_type(nlohmann::json("5"), "a number", "size").display(),
              "invalid type: string \"5\", expected a number for \"size\"");
}

}  // namespace
