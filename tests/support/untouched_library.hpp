/*
 * Checks through the launcher's own answers first, then directly on disk, so leftovers the
 * launcher doesn't report still fail the test. The checks are mostly non-fatal, so one run can
 * show several kinds of leftover at once.
 */
#pragma once

#include "folders.hpp"
#include "kivo/cache.hpp"
#include "kivo/digest.hpp"
#include "kivo/sys.hpp"
#include "launcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kivo::test {

/// What a cancelled install of `project` must leave in `launcher`'s home: no entry, no
/// installed version, nothing staged or half written, only verified pieces cached, and the
/// library lock free.
inline void expect_untouched_library(Launcher& launcher, std::string_view project) {
    namespace fs = std::filesystem;
    EXPECT_FALSE(launcher.stored(project).has_value());
    EXPECT_TRUE(launcher.inventory().empty());
    const fs::path installs = launcher.library_folder() / "installs";
    // The iterator throws on a missing folder, and a missing folder simply means nothing was
    // staged.
    if (fs::exists(installs)) {
        for (const auto& entry : fs::recursive_directory_iterator(installs)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("kivo-stage-"))
                << entry.path();
        }
    }
    const fs::path archives = *kivo::cache::root(kivo::test::home_folders()) / "archives";
    if (fs::exists(archives)) {
        for (const auto& entry : fs::directory_iterator(archives)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(".tmp")) << name;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A cached file is named by the digest of its bytes, so hashing it again exposes a
            // truncated or altered piece.
            EXPECT_EQ(kivo::digest(bytes.str()), name) << "unverified content cached";
        }
    }
    // flock belongs to the open file description, so this fresh open conflicts even with a lock
    // held elsewhere in this same process.
    auto lock = kivo::sys::open(launcher.data() / "library.lock", O_RDWR | O_CREAT, 0666);
    ASSERT_TRUE(lock.has_value());
    // LOCK_NB makes a held lock fail here at once instead of hanging the test.
    EXPECT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0) << "library.lock is still held";
}

}  // namespace kivo::test
