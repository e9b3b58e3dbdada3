/*
 * Checks the helpers in kivo::sys against a real file system, with a fresh temporary directory in
 * each test that touches files. Failures are read as displayed text and as an error number or
 * failure kind. The last test steps into the creation of temporary files through a failpoint
 * handler, which shares taking_in and names_drawn with the test, so both are set before the
 * handler goes in.
 */
#include "../support/temp_dir.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/sys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>

namespace {

TEST(Sys, CreateDirectoriesMakesParentsAndReportsWhatIsInTheWay) {
    kivo::test::TempDir dir;
    ASSERT_TRUE(kivo::sys::create_directories(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    // Asking again for folders that already exist is a success, not EEXIST.
    EXPECT_TRUE(kivo::sys::create_directories(dir / "a/b/c"));
    std::ofstream(dir / "file") << "x";
    auto blocked = kivo::sys::create_directories(dir / "file/sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "Not a directory (os error 20)");
    auto missing = kivo::sys::open(dir / "nothing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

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
    // The cast in the loop matters: isalnum is undefined for a negative char, which a wrong byte
    // could be where char is signed.
    for (char c : a + b)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_EQ(kivo::sys::random_bytes(16)->size(), 16u);
}

TEST(Sys, ReadsASmallFileOnlyWhenItIsRegularAndWithinItsCap) {
    kivo::test::TempDir dir;
    // 1,024 bytes pass and 1,025 fail, so the cap itself is still allowed.
    std::ofstream(dir / "at-cap") << std::string(1024, 'a');
    std::ofstream(dir / "past-cap") << std::string(1025, 'a');
    std::filesystem::create_symlink(dir / "at-cap", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    const struct {
        std::filesystem::path path;
        std::string error;
        kivo::FailureKind kind;
    } cases[] = {
        {dir / "at-cap", "", kivo::FailureKind::failed},
        // A link to a key file is an ordinary setup; what it leads to is checked the same way.
        {dir / "link", "", kivo::FailureKind::failed},
        {dir / "past-cap", (dir / "past-cap").string() + " is larger than 1 KiB",
         kivo::FailureKind::too_large},
        {dir / "folder", (dir / "folder").string() + " is not a regular file",
         kivo::FailureKind::invalid_input},
        {"/dev/zero", "/dev/zero is not a regular file", kivo::FailureKind::invalid_input},
        {dir / "missing", (dir / "missing").string() + ": No such file or directory (os error 2)",
         kivo::FailureKind::failed},
    };
    // An empty error text marks a row that has to succeed; its kind is then never compared.
    for (const auto& c : cases) {
        const auto read = kivo::sys::read_small_file(c.path, 1024);
        EXPECT_EQ(read ? "" : read.error().display(), c.error) << c.path;
        if (read)
            EXPECT_EQ(*read, std::string(1024, 'a'));
        else
            EXPECT_EQ(read.error().failure_kind(), c.kind) << c.path;
    }
    // The path put in front of the message must not cost the error its number.
    EXPECT_EQ(kivo::sys::read_small_file(dir / "missing", 1024).error().os_code(), ENOENT);
}

// Where the test below takes every temporary name before it can be created.
std::filesystem::path taking_in;
int names_drawn = 0;

// Runs before a drawn name is created: the step "durable.creating:abc" makes an empty file abc in
// taking_in, so the creation that follows finds the name in use. Other steps change nothing.
void take_the_name(std::string_view step) {
    constexpr std::string_view creating = "durable.creating:";
    if (!step.starts_with(creating))
        return;
    ++names_drawn;
    std::ofstream(taking_in / std::string(step.substr(creating.size())));
}

TEST(Sys, CreatingATemporaryFileGivesUpWhenEveryNameIsTaken) {
    kivo::test::TempDir dir;
    taking_in = dir.path();
    names_drawn = 0;
    kivo::set_failpoint_handler_for_testing(&take_the_name);
    const auto made = kivo::sys::create_temporary(dir.path(), ".tmp");
    // Taken out before the first ASSERT, which returns on failure and would otherwise leave the
    // handler in place for later tests.
    kivo::set_failpoint_handler_for_testing(nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().os_code(), EEXIST);
    EXPECT_EQ(made.error().display(), "too many temporary files exist");
    EXPECT_EQ(names_drawn, kivo::sys::temporary_name_attempts);
}

}  // namespace
