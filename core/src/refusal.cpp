/*
 * Rewrites a registry's HTTP status error as a sentence that says what was refused and, where it
 * can, what to do next. The status and the kind of request choose the sentence, and the error's
 * own message follows in parentheses, with the registry's reason if its answer holds one fit to
 * show. The reason is extracted first, because its presence changes the choice of sentence. Errors
 * without an HTTP status pass through untouched.
 */
#include "kivo/refusal.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"

namespace kivo::refusal {

namespace {

// The longest reason shown: a registry's reasons are short sentences.
constexpr std::size_t reason_limit = 300;

// What was refused, as a noun phrase.
std::string what(const Subject& subject) {
    const std::string project(subject.project);
    switch (subject.request) {
    case Request::read:
        return "a read for " + project;
    case Request::upload:
        return "an upload for " + project;
    case Request::release:
        return "version " + std::string(subject.version) + " of " + project;
    case Request::change:
        return "the change to " + project;
    case Request::statistics:
        return "the statistics of " + project;
    case Request::signup:
        return "the signup of " + project;
    case Request::rotate:
        return "the key rotation of " + project;
    case Request::revoke:
        return "the key revocation of " + project;
    case Request::recover:
        return "the recovery of " + project;
    }
    // Reached only by a value outside the listed requests. The switch has no default, so a
    // compiler can warn when a new request is left out.
    return project;
}

// The requests for which words() blames a 400 on the namespace; for the others a 400 gets the
// plain refusal.
bool account(Request request) {
    return request == Request::signup || request == Request::rotate || request == Request::revoke ||
           request == Request::recover;
}

// The words for a refusal with `status`; `has_reason` tells whether the registry's own
// reason follows, which then says what to do better than a guess.
std::string words(const Subject& subject, int status, bool has_reason) {
    const std::string name_space(namespace_of(subject.project));
    const std::string size = std::to_string(subject.bytes);
    // A case returns only when it has specific advice; a break leads to the plain refusal at the
    // end.
    switch (status) {
    case 401:
        // Recovery is tested before the wider "not signup" test, which would match it too and ask
        // for the publisher key instead of the recovery code. The 403 case depends on the same
        // order.
        if (subject.request == Request::recover)
            return "The registry asked for the recovery code of " + name_space +
                   ": enter the code from the signup or the last recovery";
        if (subject.request != Request::signup)
            return "The registry asked for the publisher key of " + name_space +
                   ": connect the key and try again";
        break;
    case 403:
        if (subject.request == Request::recover)
            return "The registry refused the recovery code for " + name_space +
                   ": check the code; each code works once, and a recovery replaces it";
        if (subject.request != Request::signup)
            return "The registry refused the publisher key for " + name_space +
                   ": it was revoked or rotated, or it is another namespace's; connect the "
                   "current key, or recover the namespace with its recovery code";
        break;
    case 404:
        // Needs a version to name. In rollout::manage only "start" carries one; the other actions
        // pass an empty version and get the plain refusal on a 404.
        if (subject.request == Request::change && !subject.version.empty())
            return "The registry has no public release " + std::string(subject.version) + " of " +
                   std::string(subject.project) +
                   ": publish it first, or choose one of the project's public releases";
        break;
    case 409:
        if (subject.request == Request::signup)
            return "The namespace " + name_space +
                   " is already claimed: choose another one, or connect its key or recover it "
                   "if it is yours";
        // With a reason from the registry this advice is left out, and the plain refusal is
        // followed by that reason. The signup advice above is given either way.
        if (subject.request == Request::release && !has_reason)
            return "The registry refused " + what(subject) +
                   ": it conflicts with the project's releases; publish a new version";
        if (subject.request == Request::change && !has_reason)
            return "The registry refused " + what(subject) +
                   ": the project's releases or its rollout changed; refresh and try again";
        break;
    case 413:
        // The upload and release sentences print the subject's byte count, so callers must set it
        // for these requests.
        if (subject.request == Request::upload)
            return "The registry refused an upload of " + size + " bytes for " +
                   std::string(subject.project) +
                   " as too large: keep every file within the registry's limit";
        if (subject.request == Request::release)
            return "The registry refused the release manifest of " + size + " bytes for " +
                   std::string(subject.project) +
                   " as too large: publish fewer web files or incremental parts in one release";
        return "The registry refused " + what(subject) + " as too large";
    case 429:
        return "The registry is busy and refused " + what(subject) +
               ": wait a moment and try again";
    default:
        // Covers 500 and above; other unlisted statuses, such as 418, go on to the plain refusal.
        if (status >= 500)
            return "The registry failed to answer " + what(subject) + ": try again later";
        break;
    }
    if (account(subject.request) && status == 400)
        return "The registry refused " + what(subject) + ": check the namespace";
    return "The registry refused " + what(subject);
}

}  // namespace

// Gives the "error" string of a JSON object answer: {"error":"version exists"} yields "version
// exists". An empty result means there is no reason to show, which explain() relies on.
std::string reason(const Error& error) {
    const auto* http = std::get_if<Error::Http>(&error.kind());
    if (http == nullptr || http->answer.empty())
        return {};
    const auto answer = parse_json(http->answer);
    if (!answer || !answer->is_object())
        return {};
    const auto found = answer->find("error");
    if (found == answer->end() || !found->is_string())
        return {};
    // A reference into the parsed answer, copied on return. The limit counts bytes, and a longer
    // text is dropped whole, not cut.
    const auto& text = found->get_ref<const std::string&>();
    // Shown as it is, so only text that cannot disguise itself or the rest of the line.
    if (text.empty() || text.size() > reason_limit || !utf8_ok(text) ||
        forbidden_character(text, false))
        return {};
    return text;
}

Error explain(Error error, const Subject& subject) {
    // Points into `error`, which must therefore stay unmoved until the new error is built at the
    // end.
    const auto* http = std::get_if<Error::Http>(&error.kind());
    if (http == nullptr || http->kind != Error::Http::Kind::Status)
        return error;
    const std::string why = reason(error);
    // For a 429 on an upload to acme/app with message M and reason R, this builds "The registry is
    // busy and refused an upload for acme/app: wait a moment and try again (M: R)"; without a
    // reason the end is "(M)".
    std::string text = words(subject, http->status, !why.empty()) + " (" + http->message;
    if (!why.empty())
        text += ": " + why;
    text += ")";
    // Kind, status and raw answer are carried over, so callers can still branch on them after the
    // text has changed.
    return Error::http(std::move(text), http->kind, http->status, http->answer);
}

}  // namespace kivo::refusal
