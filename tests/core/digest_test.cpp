/*
 * Checks the digest function against the known SHA-256 values for empty input and "abc", and
 * checks that hashing in pieces gives the same text.
 */
#include "kivo/digest.hpp"

#include <gtest/gtest.h>

namespace {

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
