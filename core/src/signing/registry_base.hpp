#pragma once

#include <string_view>

namespace kivo::signing {

// The registry base URL as signing uses it: written with or without trailing "/", one
// registry.
inline std::string_view without_trailing_slashes(std::string_view base) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return base;
}

}  // namespace kivo::signing
