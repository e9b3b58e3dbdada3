#pragma once

#include "kivo/error.hpp"
#include "kivo/failure_kind.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

/// A failure as a front end receives it: one text and the kind to act on.
struct Rejection {
    std::string message;
    FailureKind kind = FailureKind::failed;

    bool operator==(const Rejection&) const = default;
};

/// {"kind": the kind's name, "message": the text}.
[[nodiscard]] nlohmann::json to_json(const Rejection& rejection);

/// The error of the application layer: a message and the chain of causes behind it,
/// innermost last, with its kind. The page only ever sees its `render()`ed text and the kind.
class Failure {
  public:
    /// A failure from a fixed text or a composed message.
    explicit Failure(std::string message, FailureKind kind = FailureKind::failed)
        : chain_{std::move(message)}, kind_(kind) {}
    /// A converted core error keeps its text, its cause chain, its kind and its fields.
    Failure(const Error& error);

    /// Puts `context` in front; this failure becomes its cause and keeps its kind.
    [[nodiscard]] Failure context(std::string context) &&;
    /// The same, with the kind that the context makes of it.
    [[nodiscard]] Failure context(std::string context, FailureKind kind) &&;

    [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }
    /// The causes, outermost first.
    [[nodiscard]] std::vector<std::string> causes() const {
        return {chain_.begin() + 1, chain_.end()};
    }
    /// The message, then ": " and each cause in turn.
    [[nodiscard]] std::string render() const;
    [[nodiscard]] FailureKind kind() const noexcept { return kind_; }
    /// The input fields the failure is about (`Error::fields`).
    [[nodiscard]] std::span<const std::string_view> fields() const noexcept { return fields_; }
    /// The rendered text and the kind.
    [[nodiscard]] Rejection rejection() const { return {render(), kind_}; }

  private:
    std::vector<std::string> chain_;
    FailureKind kind_;
    std::vector<std::string_view> fields_;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

/// A failed outcome made from a fixed text.
[[nodiscard]] inline std::unexpected<Failure> fail(std::string message,
                                                   FailureKind kind = FailureKind::failed) {
    return std::unexpected(Failure(std::move(message), kind));
}

/// A converted core error with `context`, unless it is empty, put in front: the failure is
/// then of `kind`.
[[nodiscard]] inline Failure in_context(const Error& error, std::string context, FailureKind kind) {
    return context.empty() ? Failure(error) : Failure(error).context(std::move(context), kind);
}

/// The outcome unchanged, or its failure with `context` put in front.
template <typename T>
[[nodiscard]] Outcome<T> with_context(Outcome<T> outcome, std::string context) {
    if (!outcome)
        return std::unexpected(std::move(outcome.error()).context(std::move(context)));
    return outcome;
}

}  // namespace kivo
