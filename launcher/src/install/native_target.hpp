#pragma once

#include "kivo_client/registry.hpp"

#include <optional>
#include <string_view>

// What the install and repair actions share.
namespace kivo::app {

/// The target key a native release was chosen for, when it names one.
inline std::optional<std::string_view> target_of(const client::NativeRelease& native) {
    return native.target ? std::optional<std::string_view>(*native.target) : std::nullopt;
}

}  // namespace kivo::app
