/*
 * Compares the paths that kivo::registry builds with exact expected strings, along with the
 * refusals it gives for malformed parts. Most of the work is one table: each row holds a callable
 * that builds a path, and a single loop runs the rows and flattens either outcome, path or error,
 * to one string. Rows about a project's v2 resources go through ProjectPaths, which checks the
 * reference first; the other rows call free functions that take the reference or namespace beside
 * their remaining parts. A second test covers how a base URL is put in front of a path.
 */
#include "kivo/registry_paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using kivo::Result;
namespace registry = kivo::registry;

// A SHA-256 is 256 bits, so 256 / 4 = 64 hexadecimal digits. Keep the parentheses: with braces,
// std::string would take 64 and 'a' as two characters. Being at namespace scope, it can be used by
// the table's lambdas without a capture.
const std::string digest(64, 'a');

// The project's paths from the registry's root, or its refusal's text.
Result<registry::ProjectPaths> project(std::string_view reference) {
    // The base is left out here, so the expected paths start at "/v2"; the join test passes one as
    // the second argument.
    return registry::ProjectPaths::of(reference);
}

// Puts both outcomes into one string, so a row needs a single expected text. The "refused: "
// prefix keeps an error from passing for a path, and a path that is refused by mistake shows its
// reason in the failure message.
std::string text_of(const Result<std::string>& built) {
    return built ? *built : "refused: " + built.error().display();
}

// One row of the table. The call is stored and not made while the array is being filled, so each
// row is built inside the loop, next to the label that names it.
struct Case {
    const char* what;
    // Each lambda has a type of its own; std::function lets them share an array. The rows spell
    // out the return type because a lambda can end in two ways, with the built path or with the
    // error that KIVO_TRY passes on from a refused reference.
    std::function<Result<std::string>()> build;
    // Compared by content although it is a plain pointer, because the other side of EXPECT_EQ is a
    // std::string.
    const char* expected;
};

// Accepted rows come first and refused ones after. A new resource needs a row in the first half,
// and each part it takes needs one in the second, since a check that goes missing only shows up
// there.
TEST(RegistryPaths, BuildEveryResourceFromCheckedPartsAndRefuseTheRest) {
    // Optional parts are where the rows differ in small ways. A missing target or version leaves
    // no empty parameter behind, yet a percent of 0 is still written as "percent=0". The part
    // follows "?" when it stands alone and "&" when a target precedes it. Among the refusals, 63
    // digits plus "&" make 64 characters, so a length check alone would let that digest through.
    // "stable" is accepted by release but refused by manifest, which wants an exact version.
    const Case cases[] = {
        // Odd but valid references: one-letter labels, digits first, hyphens inside.
        {"release by channel",
         [] -> Result<std::string> { return KIVO_TRY(project("a/b")).release("stable"); },
         "/v2/a/b/release/stable"},
        {"release by version",
         [] -> Result<std::string> {
             return KIVO_TRY(project("0ns/game-2")).release("10.0.12345678");
         },
         "/v2/0ns/game-2/release/10.0.12345678"},
        {"beta", [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).release("beta"); },
         "/v2/ns/g/release/beta"},
        {"manifest, promoted",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).manifest("1.2.3", true); },
         "/v2/ns/g/release/1.2.3"},
        {"manifest, not promoted",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).manifest("1.2.3", false); },
         "/v2/ns/g/release/1.2.3?promote=0"},
        {"history", [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).history(); },
         "/v2/ns/g/releases"},
        {"signing policy",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).signing_policy("1.0.0"); },
         "/v2/ns/g/signing?version=1.0.0"},
        {"receipt", [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).receipt(); },
         "/v2/ns/g/receipt"},
        {"analytics", [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).analytics(); },
         "/v2/ns/g/analytics"},
        {"rollout status",
         [] -> Result<std::string> {
             return KIVO_TRY(project("ns/g")).rollout("status", std::nullopt, std::nullopt);
         },
         "/v2/ns/g/rollout?action=status"},
        {"rollout start",
         [] -> Result<std::string> {
             return KIVO_TRY(project("ns/g")).rollout("start", "2.0.0", 0);
         },
         "/v2/ns/g/rollout?action=start&version=2.0.0&percent=0"},
        {"blob", [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).blob(digest); },
         "/v2/ns/g/blob/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"legacy descriptor",
         [] -> Result<std::string> { return registry::legacy_release("ns/g", "1.0.0"); },
         "/v1/ns/g/release/1.0.0"},
        {"whole artifact",
         [] -> Result<std::string> { return registry::artifact("ns/g", "1.0.0", std::nullopt); },
         "/v1/ns/g/artifact/1.0.0"},
        {"platform artifact",
         [] -> Result<std::string> { return registry::artifact("ns/g", "1.0.0", "linux-x86_64"); },
         "/v1/ns/g/artifact/1.0.0?target=linux-x86_64"},
        {"part of a whole artifact",
         [] -> Result<std::string> {
             return registry::artifact_part("ns/g", "1.0.0", std::nullopt, digest);
         },
         "/v1/ns/g/artifact/1.0.0?part="
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"part of a platform artifact",
         [] -> Result<std::string> {
             return registry::artifact_part("ns/g", "1.0.0", "macos-aarch64", digest);
         },
         "/v1/ns/g/artifact/1.0.0?target=macos-aarch64&part="
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"stable choice",
         [] -> Result<std::string> { return registry::stable_choice("ns/g", "3.1.4"); },
         "/v1/ns/g/rollback/3.1.4"},
        {"account", [] -> Result<std::string> { return registry::account("ns-1", "recover"); },
         "/v2/publishers/ns-1/recover"},
        {"first catalogue page", [] -> Result<std::string> { return registry::catalogue_page(""); },
         "/v2/games?limit=100&after="},
        // The cursor's "/" is a query character as it stands: it is sent unencoded.
        {"next catalogue page",
         [] -> Result<std::string> { return registry::catalogue_page("ns/g"); },
         "/v2/games?limit=100&after=ns/g"},
        {"game page", [] -> Result<std::string> { return registry::game_page("ns/g", "1.0.0"); },
         "/games/ns/g?version=1.0.0"},

        // Anything that would change which resource is named, or need escaping, is refused.
        {"no namespace",
         [] -> Result<std::string> { return KIVO_TRY(project("game")).release("stable"); },
         "refused: Expected namespace/project"},
        {"a third segment",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g/x")).history(); },
         "refused: Expected namespace/project"},
        {"dot segment", [] -> Result<std::string> { return KIVO_TRY(project("ns/..")).history(); },
         "refused: Expected namespace/project"},
        {"upper case",
         [] -> Result<std::string> { return registry::legacy_release("NS/g", "1.0.0"); },
         "refused: Expected namespace/project"},
        {"percent in the project",
         [] -> Result<std::string> { return registry::artifact("ns/g%2F", "1.0.0", {}); },
         "refused: Expected namespace/project"},
        {"query in the selector",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).release("stable?x=1"); },
         "refused: Expected a release version"},
        {"slash in the version",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).release("1.0/0"); },
         "refused: Expected a release version"},
        {"a channel is not an exact version",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).manifest("stable", true); },
         "refused: Expected a release version"},
        {"policy of a channel",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).signing_policy("beta"); },
         "refused: Expected a release version"},
        {"short digest",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).blob(std::string(63, 'a')); },
         "refused: Expected a SHA-256 digest"},
        {"upper-case digest",
         [] -> Result<std::string> { return KIVO_TRY(project("ns/g")).blob(std::string(64, 'A')); },
         "refused: Expected a SHA-256 digest"},
        {"digest with a query",
         [] -> Result<std::string> {
             return registry::artifact_part("ns/g", "1.0.0", {}, std::string(63, 'a') + "&");
         },
         "refused: Expected a SHA-256 digest"},
        {"unknown target",
         [] -> Result<std::string> {
             return registry::artifact("ns/g", "1.0.0", "linux-x86_64&part=x");
         },
         "refused: Expected a platform key"},
        {"rollout action with a query",
         [] -> Result<std::string> {
             return KIVO_TRY(project("ns/g")).rollout("start&percent=1", "1.0.0", 5);
         },
         "refused: Invalid rollout options"},
        {"rollout share past 100",
         [] -> Result<std::string> {
             return KIVO_TRY(project("ns/g")).rollout("set", std::nullopt, 101);
         },
         "refused: Invalid rollout options"},
        {"namespace with a slash",
         [] -> Result<std::string> { return registry::account("ns/x", "signup"); },
         "refused: Invalid namespace"},
        {"connecting makes no request",
         [] -> Result<std::string> { return registry::account("ns", "connect"); },
         "refused: Unknown account action"},
        {"cursor with a query",
         [] -> Result<std::string> { return registry::catalogue_page("ns/g&limit=1"); },
         "refused: Invalid catalog cursor"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row by its
    // label.
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.build()), c.expected) << c.what;
}

// Covers the three ways a base gets in front of a path: at joins two strings, of checks a
// reference and takes a base URL, and under starts from a finished project base.
TEST(RegistryPaths, JoinTheBaseURLWithoutItsTrailingSlashes) {
    // Two slashes end the base and one starts the path; the result has just the path's own, so
    // "8080//" and "/v2/games" give "8080/v2/games".
    EXPECT_EQ(registry::at("http://127.0.0.1:8080//", "/v2/games"),
              "http://127.0.0.1:8080/v2/games");
    // Here the base ends in a single slash, and the same trimming has to happen inside of.
    const auto paths = registry::ProjectPaths::of("ns/g", "https://registry.kivo.example/");
    // Must be an ASSERT: the next line reaches through paths, which holds no value if the
    // reference was refused.
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths->release("stable"), "https://registry.kivo.example/v2/ns/g/release/stable");
    // A base made before is taken as it is, as publishing is handed it.
    EXPECT_EQ(*registry::ProjectPaths::under("http://h/v2/a/b").manifest("1.0.0", false),
              "http://h/v2/a/b/release/1.0.0?promote=0");
}

}  // namespace
