#pragma once

#include "kivo/error.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kivo::app {

/// The error of the application layer: a message and the chain of causes behind it,
/// innermost last. The page only ever sees its `render()`ed text.
class Failure {
  public:
    /// A failure from a fixed text or a composed message.
    explicit Failure(std::string message) : chain_{std::move(message)} {}
    /// A converted core error keeps its text and its cause chain.
    Failure(const Error& error);

    /// Puts `context` in front; this failure becomes its cause.
    [[nodiscard]] Failure context(std::string context) &&;

    [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }
    /// The causes, outermost first.
    [[nodiscard]] std::vector<std::string> causes() const {
        return {chain_.begin() + 1, chain_.end()};
    }
    /// The message, then ": " and each cause in turn.
    [[nodiscard]] std::string render() const;

  private:
    std::vector<std::string> chain_;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

/// A failed outcome made from a fixed text.
[[nodiscard]] inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure(std::move(message)));
}

/// The outcome unchanged, or its failure with `context` put in front.
template <typename T>
[[nodiscard]] Outcome<T> with_context(Outcome<T> outcome, std::string context) {
    if (!outcome)
        return std::unexpected(std::move(outcome.error()).context(std::move(context)));
    return outcome;
}

}  // namespace kivo::app
