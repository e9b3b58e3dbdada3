/*
 * Flattens an error and its causes into messages, outermost first; added context goes in front,
 * and rendering joins them all.
 */
#include "kivo_client/failure.hpp"

namespace kivo {

nlohmann::json to_json(const Rejection& rejection) {
    return {{"kind", std::string(failure_kind_name(rejection.kind))},
            {"message", rejection.message}};
}

Failure::Failure(const Error& error)
    : chain_{error.display()}, kind_(error.failure_kind()),
      fields_(error.fields().begin(), error.fields().end()) {
    // Causes add only their text; kind and fields come from the outermost error.
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
        chain_.push_back(cause->display());
}

Failure Failure::context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
}

Failure Failure::context(std::string context, FailureKind kind) && {
    kind_ = kind;
    return std::move(*this).context(std::move(context));
}

std::string Failure::render() const {
    // Needs a non-empty chain, since front() is undefined otherwise; "a" then "b" gives "a: b".
    std::string text = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        text += ": ";
        text += chain_[i];
    }
    return text;
}

}  // namespace kivo
