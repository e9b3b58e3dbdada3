/*
 * Ties a scratch directory and an environment variable to the lifetime of objects, so a test's
 * changes are undone when its scope ends, also on an early return. Neither type can be copied,
 * since a second owner would clean up twice.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo::test {

/// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the path needs a writable string
        // and is stored only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Restores the owner's rights on the top directory, which a test may have taken away, or
        // its entries could not be removed. Errors go to `ignored` because a destructor must not
        // throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

/// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    // A null `value` unsets the variable for the scope.
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old, had_ = true;
        if (value)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty string.
    bool had_ = false;
};

}  // namespace kivo::test
