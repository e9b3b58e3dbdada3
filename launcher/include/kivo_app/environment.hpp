#pragma once

#include "kivo_app/failure.hpp"

#include <string>

namespace kivo::app {

/// An environment variable as Unicode text. Fails with "environment variable not found" or
/// "environment variable was not valid unicode".
[[nodiscard]] Outcome<std::string> environment_text(const char* name);

}  // namespace kivo::app
