#pragma once

#include "kivo/cache.hpp"

#include <cstdlib>
#include <string_view>

namespace kivo::test {

/// The folders a front end would find with `HOME` as the test set it and no XDG variable, so
/// that a test never reaches the folders of the account that runs it.
inline Folders home_folders() {
    return Folders::from([](const char* name) -> const char* {
        return std::string_view(name) == "HOME" ? std::getenv("HOME") : nullptr;
    });
}

}  // namespace kivo::test
