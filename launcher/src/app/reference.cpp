/*
 * Checks a project and release selector before use, and splits off a project's namespace.
 */
#include "kivo_app/reference.hpp"

#include "kivo/checks.hpp"

namespace kivo::app {

Outcome<void> check_reference(std::string_view project, std::string_view selector) {
    if (!project_ok(project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    // A selector is one of two channel names or a version.
    if (selector != "stable" && selector != "beta" && !version_ok(selector))
        return fail("Expected a release version", FailureKind::invalid_input);
    return {};
}

// "acme/game" gives "acme"; without a "/" the whole text comes back. The result points into
// `project`.
std::string_view namespace_of(std::string_view project) noexcept {
    return project.substr(0, project.find('/'));
}

}  // namespace kivo::app
