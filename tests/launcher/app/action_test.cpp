/*
 * Checks the way of an action from JSON to a typed operation, and the form in which failures come
 * back. The first test covers the message chain, kind and field names of a failure and what an
 * added context does to them. The others cover decoding: a table that must include each
 * alternative of the action variant, optional members, malformed input, and input of extreme size
 * or depth. Many expectations quote message texts, so rewording a message in the decoder means
 * changing it here as well.
 */
#include "kivo_app/app/action.hpp"
#include "kivo_client/failure.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace kivo::app;
using kivo::Failure;
using nlohmann::json;

// Each context goes in front of what is already there, so the rendered text reads from the
// outermost step to the root cause.
TEST(Failure, RendersTheChainJoinedByColons) {
    EXPECT_EQ(Failure("Game is not in your library").render(), "Game is not in your library");
    auto failure =
        Failure("environment variable not found").context("Set the local game preview origin");
    EXPECT_EQ(failure.render(),
              "Set the local game preview origin: environment variable not found");
    // The outer I/O error carries 0 and only its own message, while the cause carries ENOSPC. The
    // system's text and the disk_full kind checked below must therefore both come from the cause.
    auto from_core = Failure(kivo::Error::io(0, "copy failed").with_cause(kivo::Error::io(ENOSPC)))
                         .context("Install failed");
    EXPECT_EQ(from_core.render(),
              "Install failed: copy failed: No space left on device (os error 28)");
    // The kind travels with the failure: from the core error, through a context, unless the
    // context says otherwise.
    EXPECT_EQ(from_core.kind(), kivo::FailureKind::disk_full);
    // A failure made from plain text has no core error to take a kind from and gets the general
    // one.
    EXPECT_EQ(Failure("Game is not in your library").kind(), kivo::FailureKind::failed);
    // Here the context names a kind itself. The field names were attached to the core error below
    // it and must still be there after the context is added.
    const auto fields =
        Failure(kivo::Error::input("Invalid web build URL").with_fields({"web_url"}))
            .context("Invalid archive x", kivo::FailureKind::invalid_input);
    EXPECT_EQ(fields.kind(), kivo::FailureKind::invalid_input);
    // Both sides are turned into vectors of views so that they compare element by element; the
    // views borrow from the failure, which lives to the end of the test.
    EXPECT_EQ(std::vector<std::string_view>(fields.fields().begin(), fields.fields().end()),
              std::vector<std::string_view>{"web_url"});
    // The whole object is compared, so the rejection must hold the kind and the rendered message
    // and nothing else; the field names do not appear in it.
    EXPECT_EQ(
        to_json(fields.rejection()),
        json({{"kind", "invalid_input"}, {"message", "Invalid archive x: Invalid web build URL"}}));
}

// Each row is checked for the chosen alternative, its name and its members. The rows also fix the
// defaults: uninstall without delete_saves keeps the saves, updates without check is false, and
// build_log without a project gets an empty one.
TEST(DecodeAction, EveryOperationDecodesWithItsMembers) {
    // Only three members are given, and the recipe below sets the same three, so the comparison
    // also requires that absent members decode to the values of a default-constructed recipe.
    const json recipe_json = {{"project", "a/b"}, {"version", "2.0.0"}, {"args", {"-x"}}};
    Recipe recipe;
    recipe.project = "a/b";
    recipe.version = "2.0.0";
    recipe.args = {"-x"};
    struct Case {
        json input;
        // The name that op_name must give back for the decoded action.
        std::string_view op;
        Action decoded;
    };
    // The outer braces are the row, the next the JSON object and the innermost one member. The
    // extra member in the cancel row shows that unknown members are ignored. Channel names such as
    // stable and beta pass through as plain version text. The set_settings, game_settings and
    // desktop_entry operations keep the entire input object, op included, so their expected values
    // repeat it.
    const Case cases[] = {
        {{{"op", "host"}}, "host", ops::Host{}},
        {{{"op", "catalog"}}, "catalog", ops::Catalog{}},
        {{{"op", "library"}}, "library", ops::Library{}},
        {{{"op", "recipes"}}, "recipes", ops::Recipes{}},
        {{{"op", "game"}, {"project", "a/b"}, {"version", "stable"}},
         "game",
         ops::Game{"a/b", "stable"}},
        {{{"op", "history"}, {"project", "a/b"}}, "history", ops::History{"a/b"}},
        {{{"op", "install"}, {"project", "a/b"}, {"version", "1.0.0"}, {"pin", true}},
         "install",
         ops::Install{"a/b", "1.0.0", true}},
        {{{"op", "play_local"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "play_local",
         ops::PlayLocal{"a/b", "1.0.0"}},
        {{{"op", "play_web"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "play_web",
         ops::PlayWeb{"a/b", "1.0.0"}},
        {{{"op", "bookmark"}, {"project", "c/d"}, {"version", "1.0.1"}},
         "bookmark",
         ops::Bookmark{"c/d", "1.0.1"}},
        {{{"op", "uninstall"}, {"project", "a/b"}, {"version", nullptr}},
         "uninstall",
         ops::Uninstall{"a/b", std::nullopt, false}},
        {{{"op", "uninstall"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "uninstall",
         ops::Uninstall{"a/b", "1.0.0", false}},
        {{{"op", "uninstall"}, {"project", "a/b"}, {"version", "1.0.0"}, {"delete_saves", true}},
         "uninstall",
         ops::Uninstall{"a/b", "1.0.0", true}},
        {{{"op", "pin"}, {"project", "a/b"}, {"pin", true}}, "pin", ops::Pin{"a/b", true}},
        {{{"op", "pin"}, {"project", "a/b"}, {"pin", false}}, "pin", ops::Pin{"a/b", false}},
        {{{"op", "save"}, {"recipe", recipe_json}}, "save", ops::Save{recipe}},
        {{{"op", "build"}, {"recipe", recipe_json}}, "build", ops::Build{recipe}},
        {{{"op", "cancel"}, {"extra", 1}}, "cancel", ops::Cancel{}},
        {{{"op", "validate"}, {"recipe", recipe_json}}, "validate", ops::Validate{recipe}},
        {{{"op", "publish"}, {"recipe", recipe_json}}, "publish", ops::Publish{recipe}},
        {{{"op", "analytics"}, {"project", "a/b"}}, "analytics", ops::Analytics{"a/b"}},
        {{{"op", "rollout"}, {"project", "a/b"}, {"action", "status"}},
         "rollout",
         ops::Rollout{"a/b", "status", std::nullopt, std::nullopt}},
        {{{"op", "rollout"},
          {"project", "a/b"},
          {"action", "set"},
          {"version", "1.2.0"},
          {"percent", 40}},
         "rollout",
         ops::Rollout{"a/b", "set", "1.2.0", 40}},
        {{{"op", "select"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "select",
         ops::Select{"a/b", "1.0.0", std::nullopt}},
        {{{"op", "select"}, {"project", "a/b"}, {"version", "1.0.0"}, {"previous", "0.9.0"}},
         "select",
         ops::Select{"a/b", "1.0.0", "0.9.0"}},
        {{{"op", "account"}, {"namespace", "a"}, {"action", "connect"}, {"secret", "s"}},
         "account",
         ops::Account{"a", "connect", "s"}},
        {{{"op", "copy_link"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "copy_link",
         ops::CopyLink{"a/b", "1.0.0"}},
        {{{"op", "pick_directory"}}, "pick_directory", ops::PickDirectory{}},
        {{{"op", "repair"}, {"project", "a/b"}, {"version", "1.0.0"}},
         "repair",
         ops::Repair{"a/b", "1.0.0"}},
        {{{"op", "cancel_install"}, {"project", "a/b"}},
         "cancel_install",
         ops::CancelInstall{"a/b", std::nullopt}},
        {{{"op", "cancel_install"}, {"project", "a/b"}, {"version", "beta"}},
         "cancel_install",
         ops::CancelInstall{"a/b", "beta"}},
        {{{"op", "downloads"}}, "downloads", ops::Downloads{}},
        {{{"op", "settings"}}, "settings", ops::Settings{}},
        {{{"op", "set_settings"}, {"download_limit", 64}},
         "set_settings",
         ops::SetSettings{{{"op", "set_settings"}, {"download_limit", 64}}}},
        {{{"op", "game_log"}, {"project", "a/b"}}, "game_log", ops::GameLog{"a/b"}},
        {{{"op", "game_settings"}, {"project", "a/b"}, {"sandbox", false}},
         "game_settings",
         ops::GameSettings{"a/b",
                           {{"op", "game_settings"}, {"project", "a/b"}, {"sandbox", false}}}},
        {{{"op", "sizes"}, {"project", "a/b"}, {"version", "stable"}},
         "sizes",
         ops::Sizes{"a/b", "stable"}},
        {{{"op", "updates"}}, "updates", ops::Updates{}},
        {{{"op", "updates"}, {"check", true}}, "updates", ops::Updates{true}},
        {{{"op", "build_log"}}, "build_log", ops::BuildLog{"", false}},
        {{{"op", "build_log"}, {"project", "a/b"}, {"open", true}},
         "build_log",
         ops::BuildLog{"a/b", true}},
        {{{"op", "desktop_entry"}, {"project", "a/b"}, {"menu", true}},
         "desktop_entry",
         ops::DesktopEntry{"a/b", {{"op", "desktop_entry"}, {"project", "a/b"}, {"menu", true}}}},
    };
    // Holds variant indexes, so an operation with several rows, such as uninstall with three,
    // counts once.
    std::set<std::size_t> kinds;
    for (const auto& [input, op, decoded] : cases) {
        auto action = decode_action(input);
        // Has to stop the test on failure, because the action is dereferenced in the lines below.
        ASSERT_TRUE(action) << input.dump() << ": " << action.error().render();
        // The equality below would also catch a wrong alternative; checking the index first tells
        // a wrong operation from wrong members.
        EXPECT_EQ(action->index(), decoded.index()) << input.dump();
        EXPECT_EQ(op_name(*action), op);
        EXPECT_TRUE(*action == decoded) << "members differ for " << input.dump();
        kinds.insert(action->index());
    }
    // Adding an alternative to the variant without a row above makes this fail, as the set then
    // stays one short.
    EXPECT_EQ(kinds.size(), std::variant_size_v<Action>) << "an operation has no case";
}

TEST(DecodeAction, OptionalMembersMayBeAbsentOrNull) {
    // An explicit null must decode like a missing member and leave the version empty.
    auto play = decode_action(json{{"op", "play_local"}, {"project", "a/b"}, {"version", nullptr}});
    ASSERT_TRUE(play);
    EXPECT_FALSE(std::get<ops::PlayLocal>(*play).version);

    // Covers both forms at once: version is absent and percent is null.
    auto rollout = decode_action(
        json{{"op", "rollout"}, {"project", "a/b"}, {"action", "set"}, {"percent", nullptr}});
    ASSERT_TRUE(rollout);
    EXPECT_FALSE(std::get<ops::Rollout>(*rollout).percent);

    // 255 is the top of the range the decoder accepts. It checks that the number fits 0 to 255 and
    // not that it is a sensible percentage; 300 is refused in the next test.
    auto full = decode_action(
        json{{"op", "rollout"}, {"project", "a/b"}, {"action", "set"}, {"percent", 255}});
    ASSERT_TRUE(full);
    EXPECT_EQ(std::get<ops::Rollout>(*full).percent, 255);
}

TEST(DecodeAction, BadActionsFailNamingTheArgumentAndCommand) {
    // Pairs of input text and a piece of the expected message. The first row spells out the full
    // list of operations in order, so a new operation has to be added there too. HOST shows that
    // names are case-sensitive. The row with the bad byte is an ordinary literal because a raw
    // string would keep the backslash as text; its escape ends before the s, which is not a hex
    // digit.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"op":"launch"})", "unknown op \"launch\", expected one of host, catalog, library, "
                               "recipes, game, history, install, play_local, play_web, bookmark, "
                               "uninstall, pin, save, build, cancel, validate, publish, analytics, "
                               "rollout, select, account, copy_link, pick_directory, repair, "
                               "cancel_install, downloads, settings, set_settings, game_log, "
                               "game_settings, sizes, updates, build_log, desktop_entry"},
        {R"({"op":"HOST"})", "unknown op \"HOST\""},
        {R"({})", "missing field \"op\""},
        {R"({"op":7})", "invalid type: integer 7, expected a string for \"op\""},
        {R"([])", "invalid type: array, expected an action object"},
        {R"({"op":"game","project":"a/b"})", "missing field \"version\""},
        {R"({"op":"game_log"})", "missing field \"project\""},
        {R"({"op":"repair","project":"a/b","version":null})", "expected a string for \"version\""},
        {R"({"op":"game","project":"a/b","version":null})", "expected a string for \"version\""},
        {R"({"op":"install","project":"a/b","version":"1.0.0","pin":"yes"})",
         "expected a boolean for \"pin\""},
        {R"({"op":"rollout","project":"a/b","action":"set","percent":300})",
         "expected an integer from 0 to 255 for \"percent\""},
        {R"({"op":"rollout","project":"a/b","action":"set","percent":12.5})",
         "expected an integer from 0 to 255 for \"percent\""},
        {R"({"op":"rollout","project":"a/b","action":"set","percent":-1})",
         "expected an integer from 0 to 255 for \"percent\""},
        {R"({"op":"save"})", "missing field \"recipe\""},
        {R"({"op":"save","recipe":{"title":5}})",
         "invalid \"recipe\": invalid type: integer 5, expected a string for \"title\""},
        {R"({"op":"save","recipe":{"args":["a",1]}})", "expected a string for \"args[]\""},
        {R"({"op":"save","recipe":{"archives":{"macos-aarch64":false}}})",
         "expected a string for \"archives.macos-aarch64\""},
        {R"({"op":"save","recipe":[]})", "expected a recipe object"},
        {"{\"op\":\"host\"", "parse error"},
        {"{\"op\":\"ho\xffst\"}", "invalid string: ill-formed UTF-8 byte"},
        {"", "parse error"},
    };
    for (const auto& [text, expected] : cases) {
        // Decodes from text rather than from a JSON value, since some of the inputs are not valid
        // JSON at all.
        auto action = decode_action_text(text);
        ASSERT_FALSE(action) << text;
        const auto message = action.error().render();
        // The prefix is the same for syntax errors, wrong types and missing members, so a caller
        // can see which argument of which command was refused.
        EXPECT_TRUE(message.starts_with("invalid argument \"action\" for command \"dispatch\": "))
            << message;
        // Searching for a part leaves room for details around it, such as the position a parser
        // reports.
        EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
}

TEST(DecodeAction, HugeAndDeeplyNestedInputEndsInAFailureText) {
    // Well-formed JSON with an operation name of 8,388,608 characters, which matches no known
    // operation.
    const std::string huge = R"({"op":")" + std::string(8 << 20, 'x') + R"("})";
    EXPECT_FALSE(decode_action_text(huge));
    // The 200,000 opening brackets are all closed, so the text is balanced and its depth is what
    // makes it extreme. Decoding has to return a failure instead of running out of stack.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(decode_action_text(deep));
    // Even a member the action ignores: a document that deep could not be copied or written
    // back without exhausting the stack.
    const std::string deep_member =
        R"({"op":"host","extra":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The operation is valid and an unknown member is otherwise ignored, as in the cancel row
    // above, so only the depth is left as a reason to refuse: 200,000 arrays inside the action
    // object against a limit of 512. The message is checked to make sure that this was the reason.
    const auto refused = decode_action_text(deep_member);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().render().find("more than 512 nested arrays and objects"),
              std::string::npos)
        << refused.error().render();
}

}  // namespace
