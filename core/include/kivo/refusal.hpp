#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// A registry's refusal of a publisher's request, in words that say what to do next. The HTTP
// agent reports a refused request as "http status: N"; a person publishing a game needs to
// know that their key was refused, their namespace is taken or their upload is too large.
namespace kivo::refusal {

/// What a publisher asked of the registry; the words of a refusal depend on it.
enum class Request {
    /// A read made for a publication or a release change: a release, a history, a policy.
    read,
    /// One blob of a publication.
    upload,
    /// The release manifest of a publication.
    release,
    /// A stable selection or a rollout change.
    change,
    /// The download statistics of a project.
    statistics,
    /// The account actions of a namespace.
    signup,
    rotate,
    revoke,
    recover,
};

/// The request a refusal answered: what it was, and for whom.
struct Subject {
    Request request = Request::read;
    /// The project reference, or the namespace of an account action.
    std::string_view project;
    /// The version concerned, when there is one.
    std::string_view version = {};
    /// The bytes of the body sent, for a refusal as too large.
    std::uint64_t bytes = 0;
};

/// The reason a registry gave with a refusal: the "error" member of its JSON answer, when
/// that is one line of text without control characters or bidirectional overrides and at
/// most 300 bytes long; empty otherwise (it is shown to a person as it is).
[[nodiscard]] std::string reason(const Error& error);

/// A registry's refusal (an `Http` error with an answer status) in words that name the
/// namespace, project or version and say what to do next, followed by the agent's text and
/// the registry's reason in brackets: "The registry refused the publisher key for studio: …
/// (http status: 403: This key does not authorise the namespace studio)". The kind and the
/// status stay as they were, so retries and callers that branch on the status are not
/// affected. Any other error comes back unchanged.
[[nodiscard]] Error explain(Error error, const Subject& subject);

}  // namespace kivo::refusal
