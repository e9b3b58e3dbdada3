#pragma once

#include "kivo_client/failure.hpp"

#include <string>

namespace kivo {

/// An environment variable as Unicode text. Fails with "environment variable not found" or
/// "environment variable was not valid unicode".
[[nodiscard]] Outcome<std::string> environment_text(const char* name);

}  // namespace kivo
