#include "../support/temp_dir.hpp"
#include "kivo/cache.hpp"

#include <gtest/gtest.h>

namespace {

using kivo::Error;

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

}  // namespace
