/*
 * Builds errors and answers what callers ask of them: a broad failure kind, an OS code and a text.
 * The variant `kind_` holds the details, while the `with_` methods, callable only on rvalues, add
 * to an error under construction and move it onward. `failure_kind` derives its answer on each
 * call unless one was set, and asks the cause when the details settle nothing.
 */
#include "kivo/error.hpp"

#include <cerrno>
#include <cstring>

namespace kivo {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Call it straight after the failed call, since a library call in between may overwrite errno.
Error Error::last_os_error() {
    return io(errno);
}

Error Error::with_cause(Error cause) && {
    // Other kinds drop the cause silently, so it is lost for them.
    if (is<Io>() || is<Json>())
        cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
}

Error Error::with_failure_kind(FailureKind kind) && {
    // From here on this kind wins over whatever the details or the cause would give.
    failure_kind_ = kind;
    return std::move(*this);
}

Error Error::with_fields(std::initializer_list<std::string_view> fields) && {
    fields_.assign(fields);
    return std::move(*this);
}

// The first match wins: an Io error with EIO matches no code here, so if its cause holds ENOSPC
// the answer is disk_full.
FailureKind Error::failure_kind() const noexcept {
    if (failure_kind_)
        return *failure_kind_;
    if (is<Input>())
        return FailureKind::invalid_input;
    if (const auto* io = std::get_if<Io>(&kind_)) {
        if (io->code == ENOSPC || io->code == EDQUOT)
            return FailureKind::disk_full;
        if (io->code == ECANCELED)
            return FailureKind::cancelled;
    }
    if (const auto* http = std::get_if<Http>(&kind_)) {
        using enum Http::Kind;
        if (http->kind == Transport || http->kind == Timeout)
            return FailureKind::network;
        if (http->kind == TooLarge)
            return FailureKind::too_large;
        if (http->kind == Status) {
            switch (http->status) {
            case 400:
            case 422:
                return FailureKind::invalid_input;
            case 401:
            case 403:
                return FailureKind::refused;
            case 404:
                return FailureKind::not_found;
            case 409:
                return FailureKind::conflict;
            case 413:
                return FailureKind::too_large;
            // Too many requests counts as network, like the 5xx statuses below.
            case 429:
                return FailureKind::network;
            default:
                if (http->status >= 500)
                    return FailureKind::network;
            }
        }
    }
    // A wrapper says no more than what it wraps: a failed write because the disk is full.
    return cause_ != nullptr ? cause_->failure_kind() : FailureKind::failed;
}

// Zero does not rule out an Io error, which can carry code 0 with its own message.
int Error::os_code() const noexcept {
    if (const auto* io = std::get_if<Io>(&kind_))
        return io->code;
    return 0;
}

std::string Error::display() const {
    struct Visitor {
        std::string operator()(const Input& e) const { return std::string(e.message); }
        std::string operator()(const Invalid& e) const { return std::string(e.message); }
        std::string operator()(const Message& e) const { return e.message; }
        std::string operator()(const Io& e) const {
            return e.message.empty() ? os_error_text(e.code) : e.message;
        }
        std::string operator()(const Http& e) const { return e.message; }
        std::string operator()(const Json& e) const { return e.message; }
    };
    return std::visit(Visitor{}, kind_);
}

}  // namespace kivo
