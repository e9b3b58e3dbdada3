/*
 * Keeps an error and its causes as a list of texts, outermost first.
 */
#include "kivo_app/failure.hpp"

namespace kivo::app {

Failure::Failure(const Error& error) : chain_{error.display()} {
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
        chain_.push_back(cause->display());
}

Failure Failure::context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
}

// The texts "install" and "disk full" give "install: disk full". `front` relies on the chain
// holding at least one text.
std::string Failure::render() const {
    std::string text = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        text += ": ";
        text += chain_[i];
    }
    return text;
}

}  // namespace kivo::app
