#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/json.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// Each of these rules once had several copies that answered these cases differently; the
// answer given here is the one every use now shares.
TEST(Checks, CasesOnWhichFormerCopiesDisagreedHaveOneAnswer) {
    using kivo::HexCase;
    const std::string lower = kivo::digest("abc");
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const std::string mixed = "Ba7816bf8f01cfea414140de5dae2223";
    const std::string over = std::string(1, ']') + std::string(17, '[') + std::string(17, ']');
    const struct {
        const char* what;
        std::function<bool()> check;
        bool expected;
    } cases[] = {
        // Downloads compare digests with what `digest` writes: lowercase only.
        {"a lowercase digest to download", [&] { return kivo::hex_ok(lower, 64, HexCase::lower); },
         true},
        {"an uppercase digest to download", [&] { return kivo::hex_ok(upper, 64, HexCase::lower); },
         false},
        // Keys, install folders, stored entries and installation ids take either case.
        {"an uppercase key, install folder or entry digest",
         [&] { return kivo::hex_ok(upper, 64, HexCase::either); }, true},
        {"a mixed-case installation id", [&] { return kivo::hex_ok(mixed, 32, HexCase::either); },
         true},
        {"one character short", [&] { return kivo::hex_ok(lower.substr(1), 64, HexCase::either); },
         false},
        // A trailing separator on the folder once made a path inside it count as outside.
        {"inside a folder written with a trailing separator",
         [] { return kivo::path_within("/data/installs/abc/Game.app", "/data/installs/"); }, true},
        {"the folder itself with a trailing separator",
         [] { return kivo::path_within("/data/installs/", "/data/installs"); }, true},
        {"a sibling that shares a prefix",
         [] { return kivo::path_within("/data/installs-old/x", "/data/installs"); }, false},
        {"the folder's parent", [] { return kivo::path_within("/data", "/data/installs/"); },
         false},
        // A stray closing bracket once let one scanner count below zero and miss deep nesting;
        // the text is no JSON either way, and the depth is refused first.
        {"deep nesting after a stray closing bracket",
         [&] { return !kivo::json_too_deep(over, 16); }, false},
        {"brackets in a string with an escaped quote",
         [] { return !kivo::json_too_deep(R"(["\"[[[[", 1])", 1); }, true},
        {"exactly at the limit",
         [] { return !kivo::json_too_deep(std::string(16, '[') + std::string(16, ']'), 16); },
         true},
        // Project references: two labels, one "/".
        {"a project of two labels", [] { return kivo::project_ok("pixel-forge/star-hopper"); },
         true},
        {"a project with a second slash", [] { return kivo::project_ok("pixel-forge/star/x"); },
         false},
        {"a project with an empty name", [] { return kivo::project_ok("pixel-forge/"); }, false},
        {"a project in upper case", [] { return kivo::project_ok("Pixel-forge/star-hopper"); },
         false},
    };
    for (const auto& [what, check, expected] : cases)
        EXPECT_EQ(check(), expected) << what;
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
