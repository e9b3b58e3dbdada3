#include "../support/temp_dir.hpp"
#include "kivo/cache.hpp"
#include "kivo/error.hpp"
#include "kivo/json.hpp"
#include "kivo/sys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>

namespace {

using kivo::Error;
using kivo::Result;

TEST(Error, EachKindShowsItsText) {
    EXPECT_EQ(Error::input("Expected namespace/project").display(), "Expected namespace/project");
    EXPECT_EQ(Error::invalid("Archive checksum mismatch").display(), "Archive checksum mismatch");
    EXPECT_EQ(Error::message("composed 42").display(), "composed 42");
    EXPECT_EQ(Error::io(ENOENT).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::io(EACCES).display(), "Permission denied (os error 13)");
    EXPECT_EQ(Error::http("http status: 404").display(), "http status: 404");
    EXPECT_EQ(Error::io(0, "pipe closed").display(), "pipe closed");
}

TEST(Error, OnlyIoAndJsonCarryACause) {
    auto io = Error::io(0, "copy failed").with_cause(Error::io(ENOSPC));
    ASSERT_NE(io.cause(), nullptr);
    EXPECT_EQ(io.cause()->display(), "No space left on device (os error 28)");
    auto input = Error::input("x").with_cause(Error::io(ENOSPC));
    EXPECT_EQ(input.cause(), nullptr);
}

TEST(Error, JsonErrorsNameTheProblemAndPlace) {
    auto parsed = kivo::parse_json("{\"a\": }");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is<Error::Json>());
    EXPECT_NE(parsed.error().display().find("line 1, column 7"), std::string::npos)
        << parsed.error().display();
    EXPECT_EQ(parsed.error().display().find("[json.exception"), std::string::npos);
}

TEST(Error, JsonNestedTooDeeplyIsRefusedBeforeItCanExhaustTheStack) {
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

    auto limit = kivo::parse_json(nested(512));
    ASSERT_TRUE(limit) << limit.error().display();
    const nlohmann::json copy = *limit;
    EXPECT_EQ(copy, *limit);
    EXPECT_FALSE(kivo::parse_json(nested(513)));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(kivo::parse_json("[\"\\\"" + std::string(1000, '[') + "\"]"));
}

TEST(Error, CompactJsonKeepsUtf8AndRefusesBrokenText) {
    EXPECT_EQ(*kivo::dump_json(nlohmann::json{{"b", 1}, {"a", "caf\xc3\xa9"}}),
              "{\"a\":\"caf\xc3\xa9\",\"b\":1}");
    EXPECT_FALSE(kivo::dump_json(nlohmann::json("\xff")));
}

Result<int> half(int n) {
    if (n % 2 != 0)
        return std::unexpected(Error::message("odd: " + std::to_string(n)));
    return n / 2;
}

Result<int> quarter(int n) {
    // Nested uses need distinct temporaries to stay clean under -Wshadow.
    return KIVO_TRY(half(KIVO_TRY(half(n))));
}

TEST(Error, TryYieldsTheValueOrReturnsTheError) {
    EXPECT_EQ(*quarter(12), 3);
    EXPECT_EQ(quarter(6).error().display(), "odd: 3");
    EXPECT_EQ(quarter(5).error().display(), "odd: 5");
}

TEST(CacheRoot, FollowsHomeAndNeedsIt) {
    {
        kivo::test::ScopedEnv home("HOME", "/home/player");
        EXPECT_EQ(*kivo::cache::root(), "/home/player/.cache/example.kivo.cli");
    }
    kivo::test::ScopedEnv home("HOME", nullptr);
    auto root = kivo::cache::root();
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().is<Error::Input>());
    EXPECT_EQ(root.error().display(), "HOME is required to cache releases");
}

TEST(Sys, CreateDirectoriesMakesParentsAndReportsWhatIsInTheWay) {
    kivo::test::TempDir dir;
    ASSERT_TRUE(kivo::sys::create_directories(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(kivo::sys::create_directories(dir / "a/b/c"));
    std::ofstream(dir / "file") << "x";
    auto blocked = kivo::sys::create_directories(dir / "file/sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "Not a directory (os error 20)");
    auto missing = kivo::sys::open(dir / "nothing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace

namespace {

TEST(Sys, NoReplaceMovesLeaveAnExistingTargetAlone) {
    kivo::test::TempDir dir;
    std::ofstream(dir / "first") << "first";
    std::ofstream(dir / "second") << "second";
    auto clash = kivo::sys::rename_noreplace(dir / "second", dir / "first");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().os_code(), EEXIST);
    EXPECT_EQ(*kivo::sys::read_file(dir / "first"), "first");
    ASSERT_TRUE(kivo::sys::rename_noreplace(dir / "second", dir / "third"));
    EXPECT_EQ(*kivo::sys::read_file(dir / "third"), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "second"));
}

TEST(Sys, RandomNamesAreAlphanumericOfTheAskedLength) {
    const auto a = *kivo::sys::random_alphanumeric(6);
    const auto b = *kivo::sys::random_alphanumeric(32);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b.size(), 32u);
    for (char c : a + b)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(kivo::sys::random_bytes(16)->size(), 16u);
}

}  // namespace
