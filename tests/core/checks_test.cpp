/*
 * Checks the small text rules that other code relies on: labels, versions, UTF-8, escaped display
 * text, digests, paths, JSON depth, project references and channel names. The tests are tables of
 * inputs with the expected answer, run in a loop that names the failing input. They touch no disk
 * or network, so a new rule or edge case is one more row. Limits are tested from both sides, such
 * as 63 and 64 characters for a label.
 */
#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace {

// One input and whether the rule accepts it. The text is a std::string so that a row can hold a
// NUL byte or bytes that are not UTF-8.
struct Case {
    std::string text;
    bool ok;
};

// A label may end in a hyphen or hold two in a row, but may not start with one. The row with a NUL
// gives its length, 3, because a plain literal would stop at "a" and be accepted.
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

// Leading zeros count as digits, so "01.002.3" passes, while eight digits in a piece pass and nine
// do not. The row ending in \xd9\xa1 holds the Arabic-Indic digit one: a digit in Unicode, but not
// one of the ASCII digits the rule takes.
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

// The accepted row has sequences of two, three and four bytes. The refused ones include
// "\xc0\xaf", a two-byte spelling of "/" that a lenient decoder would let through.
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

TEST(Checks, TextIsShownWithEveryControlDirectionAndStrayByteEscaped) {
    // Some literals are split after a hex escape because C++ reads as many hex digits as follow:
    // "\x07b" in one piece would be a single escape, not a bell and a "b".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Kestrel 1.2.3: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae \\ \"",
         "Kestrel 1.2.3: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae \\ \""},
        // A screen clear, a forged last line, a carriage return that overwrites the line.
        {"a\x1b[2J\x1b]0;t\x07"
         "b",
         "a\\x1b[2J\\x1b]0;t\\x07b"},
        {"lost\nError: forged\r\tx", "lost\\nError: forged\\r\\tx"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        // C1 controls (the 8-bit CSI) and the characters that reorder or break the line.
        {"\xc2\x9b"
         "2J \xc2\x85",
         "\\u009b2J \\u0085"},
        {"\xe2\x80\xae"
         "gpj.exe \xe2\x81\xa6 \xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c",
         "\\u202egpj.exe \\u2066 \\u2069 \\u200f \\u061c"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        // Bytes that are not UTF-8, each on its own: truncated, overlong, surrogate, stray.
        {"\xc3 \xc0\xaf \xed\xa0\x80 \xff\x80", "\\xc3 \\xc0\\xaf \\xed\\xa0\\x80 \\xff\\x80"},
        {"ends in \xe2\x80", "ends in \\xe2\\x80"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(kivo::visible_text(text), shown) << testing::PrintToString(text);
        // What it shows is printable ASCII or UTF-8 free of anything it escapes.
        EXPECT_TRUE(kivo::utf8_ok(kivo::visible_text(text)));
        EXPECT_FALSE(kivo::forbidden_character(kivo::visible_text(text), false));
    }
}

// Each of these rules once had several copies that answered these cases differently; the
// answer given here is the one every use now shares.
TEST(Checks, CasesOnWhichFormerCopiesDisagreedHaveOneAnswer) {
    using kivo::HexCase;
    // `upper` is the SHA-256 of "abc" in capitals, and `mixed` is its first 32 characters with one
    // capital. The pairs thus differ in case or length and not in the kind of character.
    const std::string lower = kivo::digest("abc");
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    const std::string mixed = "Ba7816bf8f01cfea414140de5dae2223";
    // Counted from 0, the 17 opening brackets reach depth 17 and break the limit of 16. A count
    // that had dropped to -1 at the stray bracket would peak at 16 and let the text through.
    const std::string over = std::string(1, ']') + std::string(17, '[') + std::string(17, ']');
    const struct {
        const char* what;
        // A callable for each row lets one table cover functions with different parameters.
        std::function<bool()> check;
        // True means the input is accepted, which is why the nesting rows negate json_too_deep.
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

// When both halves are wrong, as in "a/b/c" with "latest", the project's message is the one
// expected. A selector that is no channel name is judged as a version, so "Stable" and "latest"
// fail with the version message.
TEST(CheckReference, ChecksTheProjectBeforeTheSelector) {
    const struct {
        std::string project, selector, failure;
    } cases[] = {
        {"pixel-forge/star-hopper", "stable", ""},
        {"pixel-forge/star-hopper", "beta", ""},
        {"pixel-forge/star-hopper", "2.0.1", ""},
        {"pixel-forge/star-hopper", "Stable", "Expected a release version"},
        {"pixel-forge/star-hopper", "latest", "Expected a release version"},
        {"pixel-forge/star-hopper", "", "Expected a release version"},
        {"pixel-forge", "stable", "Expected namespace/project"},
        {"/star-hopper", "stable", "Expected namespace/project"},
        {"pixel-forge/", "2.0.1", "Expected namespace/project"},
        {"pixel-forge/star-hopper/x", "stable", "Expected namespace/project"},
        {"Pixel-forge/star-hopper", "stable", "Expected namespace/project"},
        {"a/b/c", "latest", "Expected namespace/project"},
        {"", "", "Expected namespace/project"},
        {"a\xff/b", "stable", "Expected namespace/project"},
    };
    for (const auto& [project, selector, failure] : cases) {
        auto checked = kivo::check_reference(project, selector);
        // A row without failure text expects success, so one comparison covers both outcomes and
        // prints an unexpected error.
        EXPECT_EQ(checked ? "" : checked.error().display(), failure) << project << " " << selector;
    }
}

TEST(Channel, OnlyTheExactNamesAreChannelsAndEachNameReadsBack) {
    using kivo::Channel;
    // The row with a trailing NUL gives its length, 7, so the NUL is part of the view and an exact
    // comparison has to refuse it.
    const std::pair<std::string_view, std::optional<Channel>> cases[] = {
        {"stable", Channel::stable},
        {"beta", Channel::beta},
        {"Stable", std::nullopt},
        {"BETA", std::nullopt},
        {"stable ", std::nullopt},
        {" beta", std::nullopt},
        {std::string_view("stable\0", 7), std::nullopt},
        {"", std::nullopt},
        {"1.0.0", std::nullopt},
        {"latest", std::nullopt},
    };
    for (const auto& [text, channel] : cases)
        EXPECT_EQ(kivo::parse_channel(text), channel) << '"' << text << '"';
    // Goes through kivo::channels and not the table above, so a channel added to that list is
    // checked here without a new row.
    for (const Channel channel : kivo::channels)
        EXPECT_EQ(kivo::parse_channel(kivo::channel_name(channel)), channel);
}

}  // namespace
