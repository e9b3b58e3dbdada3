#include "kivo/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
    // Damaged archives fail the read of their stream: an `Io` error with no system code.
    const auto damaged = Error::malformed("invalid gzip data: bad header");
    EXPECT_TRUE(damaged.is<Error::Io>());
    EXPECT_EQ(damaged.os_code(), 0);
    EXPECT_EQ(damaged.display(), "invalid gzip data: bad header");
}

TEST(Error, OnlyIoAndJsonCarryACause) {
    auto io = Error::io(0, "copy failed").with_cause(Error::io(ENOSPC));
    ASSERT_NE(io.cause(), nullptr);
    EXPECT_EQ(io.cause()->display(), "No space left on device (os error 28)");
    auto input = Error::input("x").with_cause(Error::io(ENOSPC));
    EXPECT_EQ(input.cause(), nullptr);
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

}  // namespace
