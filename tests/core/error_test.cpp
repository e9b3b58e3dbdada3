/*
 * Pins down the error type: the text each kind shows, which kinds keep a cause, the failure kind
 * derived from an error, and the macro that passes errors up. The failure kind is a coarse class
 * beside the text. It comes from a kind set by hand if there is one, otherwise from the system
 * code, the HTTP status or the cause, and setting it changes neither text nor type.
 */
#include "kivo/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

using kivo::Error;
using kivo::FailureKind;
using kivo::Result;

// An I/O error made from a code alone shows the system's text with the number added, as in "(os
// error 2)". With code 0 and a text of its own, that text appears unchanged.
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

// Attaching a cause to an input error is allowed but has no effect: cause() stays null.
TEST(Error, OnlyIoAndJsonCarryACause) {
    auto io = Error::io(0, "copy failed").with_cause(Error::io(ENOSPC));
    ASSERT_NE(io.cause(), nullptr);
    EXPECT_EQ(io.cause()->display(), "No space left on device (os error 28)");
    auto input = Error::input("x").with_cause(Error::io(ENOSPC));
    EXPECT_EQ(input.cause(), nullptr);
}

TEST(Error, EachErrorYieldsAFailureKindWithoutChangingItsText) {
    using enum Error::Http::Kind;
    struct Case {
        Error error;
        FailureKind kind;
    };
    // Full disk and exceeded quota share one kind. Statuses 429 and 503 count as network trouble,
    // like a time-out or a lost connection, while 404, 409 and 413 have kinds of their own. A
    // status without a rule, such as 418, falls back to `failed`.
    const Case cases[] = {
        {Error::input("Expected namespace/project"), FailureKind::invalid_input},
        {Error::invalid("Archive checksum mismatch"), FailureKind::failed},
        {Error::message("composed"), FailureKind::failed},
        {Error::json("parse error"), FailureKind::failed},
        {Error::io(ENOENT), FailureKind::failed},
        {Error::io(ENOSPC), FailureKind::disk_full},
        {Error::io(EDQUOT), FailureKind::disk_full},
        {Error::io(ECANCELED), FailureKind::cancelled},
        // A wrapper without a kind of its own says what its cause says.
        {Error::io(0, "copy failed").with_cause(Error::io(ENOSPC)), FailureKind::disk_full},
        {Error::http("connect failed", Transport), FailureKind::network},
        {Error::http("timeout: response", Timeout), FailureKind::network},
        {Error::http("body too large", TooLarge), FailureKind::too_large},
        {Error::http("bad url", Other), FailureKind::failed},
        {Error::http("http status: 400", Status, 400), FailureKind::invalid_input},
        {Error::http("http status: 401", Status, 401), FailureKind::refused},
        {Error::http("http status: 403", Status, 403), FailureKind::refused},
        {Error::http("http status: 404", Status, 404), FailureKind::not_found},
        {Error::http("http status: 409", Status, 409), FailureKind::conflict},
        {Error::http("http status: 413", Status, 413), FailureKind::too_large},
        {Error::http("http status: 418", Status, 418), FailureKind::failed},
        {Error::http("http status: 429", Status, 429), FailureKind::network},
        {Error::http("http status: 503", Status, 503), FailureKind::network},
        // Set by the code that fails, it wins over what the error would say.
        {Error::invalid("Invalid or damaged installation; reinstall the game")
             .with_failure_kind(FailureKind::damaged_install),
         FailureKind::damaged_install},
        {Error::io(0, "Connect a publisher key first")
             .with_cause(Error::io(ENOSPC))
             .with_failure_kind(FailureKind::no_key),
         FailureKind::no_key},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.failure_kind(), c.kind) << c.error.display();
    const auto marked = Error::input("x").with_failure_kind(FailureKind::too_large);
    EXPECT_EQ(marked.display(), "x");
    EXPECT_TRUE(marked.is<Error::Input>());
}

TEST(Error, EveryFailureKindHasItsOwnName) {
    std::set<std::string_view> names;
    // Walks the list the library provides, so a kind added to that list is checked here too.
    // insert() reports false for a name already in the set, which exposes two kinds sharing a
    // name.
    for (const auto kind : kivo::failure_kinds) {
        const auto name = kivo::failure_kind_name(kind);
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos)
            << name;
    }
    EXPECT_EQ(kivo::failure_kind_name(FailureKind::damaged_install), "damaged_install");
}

// Fails on odd numbers and names the number, so the tests below can tell which of two nested calls
// failed.
Result<int> half(int n) {
    if (n % 2 != 0)
        return std::unexpected(Error::message("odd: " + std::to_string(n)));
    return n / 2;
}

// An error from the inner call returns from this function at once, before the outer half() runs.
Result<int> quarter(int n) {
    // Nested uses need distinct temporaries to stay clean under -Wshadow.
    return KIVO_TRY(half(KIVO_TRY(half(n))));
}

// 12 gives 6 and then 3. 6 gives 3, on which the outer call fails with "odd: 3". 5 already fails
// in the inner call with "odd: 5".
TEST(Error, TryYieldsTheValueOrReturnsTheError) {
    EXPECT_EQ(*quarter(12), 3);
    EXPECT_EQ(quarter(6).error().display(), "odd: 3");
    EXPECT_EQ(quarter(5).error().display(), "odd: 5");
}

}  // namespace
