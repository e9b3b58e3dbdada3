#pragma once

#include "kivo_app/failure.hpp"

#include <string_view>

namespace kivo::app {

/// Checks a project reference ("namespace/name") and a release selector ("stable", "beta"
/// or an exact version), the project first. Fails with "Expected namespace/project" or
/// "Expected a release version".
[[nodiscard]] Outcome<void> check_reference(std::string_view project, std::string_view selector);

/// The namespace of a checked project reference: the text before its first "/".
[[nodiscard]] std::string_view namespace_of(std::string_view project) noexcept;

}  // namespace kivo::app
