#include "kivo/checks.hpp"
#include "kivo/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    bool ok;
};

TEST(Checks, LabelsFollowTheLabelRules) {
    const Case cases[] = {
        {"a", true},
        {"0", true},
        {"a-", true},
        {"9lives", true},
        {"a--b", true},
        {std::string(63, 'x'), true},
        {"", false},
        {std::string(64, 'x'), false},
        {"-a", false},
        {"Abc", false},
        {"a_b", false},
        {"a.b", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(kivo::label_ok(text), ok) << '"' << text << '"';
}

TEST(Checks, VersionsAreThreePiecesOfOneToEightDigits) {
    const Case cases[] = {
        {"1.0.0", true},         {"0.0.0", true},
        {"01.002.3", true},      {"12345678.0.0", true},
        {"1.0", false},          {"1.0.0.0", false},
        {"1..0", false},         {".1.0", false},
        {"1.0.", false},         {"123456789.0.0", false},
        {"v1.0.0", false},       {"1.0.0-beta", false},
        {" 1.0.0", false},       {"", false},
        {"1.0.0 ", false},       {"+1.0.0", false},
        {"1.0.\xd9\xa1", false}, {"..", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(kivo::version_ok(text), ok) << '"' << text << '"';
}

TEST(Checks, Utf8IsCheckedStrictly) {
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", true},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
        {"\x80", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(kivo::utf8_ok(text), ok) << testing::PrintToString(text);
}

TEST(Digest, IsLowercaseSha256Hex) {
    EXPECT_EQ(kivo::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kivo::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    kivo::Sha256 incremental;
    incremental.update("a");
    incremental.update("bc");
    EXPECT_EQ(incremental.finish(), kivo::digest("abc"));
}

}  // namespace
