/*
 * Reads one environment variable into an owned string, with separate failures for unset and
 * non-UTF-8 values; an empty value succeeds.
 */
#include "kivo_client/environment.hpp"

#include "kivo/checks.hpp"

#include <cstdlib>

namespace kivo {

Outcome<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return fail("environment variable not found");
    if (!utf8_ok(value))
        return fail("environment variable was not valid unicode");
    return std::string(value);
}

}  // namespace kivo
