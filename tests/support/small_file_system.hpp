#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kivo::test {

/// A real tmpfs mounted at `at` for the life of the object, where the machine lets a test mount
/// one (`mounted`; else `why` says what refused it).
struct SmallFileSystem {
    std::filesystem::path at;
    bool mounted = false;
    std::string why;
    SmallFileSystem(std::filesystem::path where, const char* options) : at(std::move(where)) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        if (!mounted)
            why = std::strerror(errno);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
};

}  // namespace kivo::test
