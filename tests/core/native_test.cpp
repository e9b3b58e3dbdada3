/*
 * Checks how builds for several platforms are decoded from JSON and how the one for this machine
 * is chosen. Decoding yields blobs keyed by target; selecting looks up kivo::target_key and joins
 * its blob with a project and version into a release. Errors are mostly compared by their full
 * display text, so a change of wording fails these tests. The tests share no state and work on
 * values in memory.
 */
#include "kivo/checks.hpp"
#include "kivo/native.hpp"

#include <gtest/gtest.h>

namespace {

using kivo::Blob;
using kivo::NativeTargets;
using nlohmann::json;

// Folds success and failure into one string, so that a table can list both kinds of outcome side
// by side.
std::string outcome_of(const kivo::Result<kivo::Release>& release) {
    return release ? "ok" : release.error().display();
}

TEST(NativeBuilds, SelectingCopiesTheBlobIntoAReleaseOfTheProject) {
    // This machine's build beside another platform's.
    const NativeTargets targets = {
        {std::string(kivo::target_key),
         Blob{json{{"sig", "s"}}, json::array({{{"offset", 0}}}), "d", 7}},
        {"windows-x86_64", Blob{std::nullopt, std::nullopt, "other", 1}},
    };
    auto choice = kivo::select_native("fernhill/kestrel", "1.2.3", targets);
    ASSERT_TRUE(choice) << choice.error().display();
    EXPECT_EQ(choice->target, kivo::target_key);
    const auto& release = choice->release;
    // Proof, parts, digest and size come from the blob, project and version from the arguments;
    // neither supplies the schema, which is expected to be 1.
    EXPECT_EQ(release.proof, json({{"sig", "s"}}));
    EXPECT_EQ(release.parts, json::array({{{"offset", 0}}}));
    EXPECT_EQ(release.schema, 1u);
    EXPECT_EQ(release.project, "fernhill/kestrel");
    EXPECT_EQ(release.version, "1.2.3");
    EXPECT_EQ(release.digest, "d");
    EXPECT_EQ(release.size, 7u);

    // A blob without proof and parts gives a release without them.
    const NativeTargets bare = {
        {std::string(kivo::target_key), Blob{std::nullopt, std::nullopt, "d", 7}}};
    auto plain = kivo::select_native("fernhill/kestrel", "1.2.3", bare);
    ASSERT_TRUE(plain);
    // An absent member stays an empty optional and does not turn into a JSON null.
    EXPECT_EQ(plain->release.proof, std::nullopt);
    EXPECT_EQ(plain->release.parts, std::nullopt);
}

TEST(NativeBuilds, AMissingBuildListsWhatThereIsInByteOrder) {
    // None is this machine's key, whichever machine this is built for.
    auto targets = kivo::decode_native_targets({{"windows-x86_64", {{"digest", "w"}, {"size", 1}}},
                                                {"Macos-aarch64", {{"digest", "m"}, {"size", 1}}},
                                                {"linux-riscv64", {{"digest", "l"}, {"size", 1}}}});
    ASSERT_TRUE(targets) << targets.error().display();
    auto missing = kivo::select_native("a/b", "1.0.0", *targets);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<kivo::Error::Message>());
    // The error is a plain message, yet it still has to report the kind not_found.
    EXPECT_EQ(missing.error().failure_kind(), kivo::FailureKind::not_found);
    const std::string mine(kivo::target_key);
    EXPECT_EQ(missing.error().display(), "No native package for " + mine +
                                             ". Available: "
                                             "Macos-aarch64, linux-riscv64, windows-x86_64");
    // With no builds at all the list is empty, but the text keeps its ending, including the space
    // after the colon.
    EXPECT_EQ(kivo::select_native("a/b", "1.0.0", {}).error().display(),
              "No native package for " + mine + ". Available: ");
}

TEST(NativeBuilds, ReleaseDecodingNamesTheFirstBadMemberInDeclaredOrder) {
    // The valid starting point also holds an unknown member and a null proof, both of which
    // decoding accepts.
    const json whole = {{"schema", 1}, {"project", "a/b"},   {"version", "1.0.0"}, {"digest", "d"},
                        {"size", 10},  {"extra", "ignored"}, {"proof", nullptr}};
    // This helper and the next work on a copy of `whole`, so a case differs from the valid object
    // just by the change it names.
    auto without = [&](std::initializer_list<const char*> names) {
        json value = whole;
        for (const char* name : names)
            value.erase(name);
        return value;
    };
    auto with = [&](const char* name, json member) {
        json value = whole;
        value[name] = std::move(member);
        return value;
    };
    struct Case {
        json value;
        const char* outcome;
    };
    // Missing members are reported in the order schema, project, version, digest, size: without
    // size and project, the message names project. An integer outside the range is an invalid
    // value, while another kind of JSON is an invalid type. So 4294967295 passes as a u32 and
    // 4294967296 does not, -5 is a bad value for size, and 1.5 is a bad type.
    const Case cases[] = {
        {whole, "ok"},
        {with("size", 18446744073709551615u), "ok"},
        {with("schema", 4294967295u), "ok"},
        {without({"digest"}), "missing field \"digest\""},
        {without({"size", "project"}), "missing field \"project\""},
        {without({"project", "schema"}), "missing field \"schema\""},
        {with("schema", 4294967296u),
         "invalid value: integer 4294967296, expected u32 for \"schema\""},
        {with("schema", -1), "invalid value: integer -1, expected u32 for \"schema\""},
        {with("schema", "1"), "invalid type: string \"1\", expected u32 for \"schema\""},
        {with("size", -5), "invalid value: integer -5, expected u64 for \"size\""},
        {with("size", 1.5), "invalid type: number 1.5, expected u64 for \"size\""},
        {with("version", nullptr), "invalid type: null, expected a string for \"version\""},
        {with("proof", "signed"),
         "invalid type: string \"signed\", expected struct Proof for \"proof\""},
        {with("parts", json::object()), "invalid type: object, expected a sequence for \"parts\""},
        {json::array(), "invalid type: array, expected struct Release"},
    };
    // Prints the JSON of the case on failure, since the loop would not otherwise show which row
    // went wrong.
    for (const auto& c : cases)
        EXPECT_EQ(outcome_of(kivo::decode_release(c.value)), c.outcome) << c.value.dump();

    // The elements of parts are kept as plain JSON: bare numbers pass here although they are not
    // objects.
    auto decoded = kivo::decode_release(with("parts", json::array({1, 2})));
    ASSERT_TRUE(decoded);
    // The null proof in `whole` reads as no proof.
    EXPECT_EQ(decoded->proof, std::nullopt);
    EXPECT_EQ(decoded->parts, json::array({1, 2}));
    EXPECT_EQ(decoded->size, 10u);
}

TEST(NativeBuilds, BlobDecodingNeedsDigestAndSize) {
    EXPECT_EQ(kivo::decode_blob({{"size", 1}}).error().display(), "missing field \"digest\"");
    EXPECT_EQ(kivo::decode_blob({{"digest", "d"}}).error().display(), "missing field \"size\"");
    // An error inside one build is prefixed with its target, so the message tells which entry of
    // the table is bad.
    EXPECT_EQ(kivo::decode_native_targets({{"macos-aarch64", 3}}).error().display(),
              "native target \"macos-aarch64\": invalid type: integer 3, expected struct Blob");
    // An empty table decodes successfully; the complaint about a missing build comes from
    // selecting.
    EXPECT_TRUE(kivo::decode_native_targets(json::object())->empty());
}

}  // namespace
