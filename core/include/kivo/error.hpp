#pragma once

#include "kivo/failure_kind.hpp"

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivo {

/// A text compiled into the program: only a constant expression makes one (a literal, or a
/// `constexpr` view of one), so the fixed texts of `Input` and `Invalid` errors cannot dangle
/// and are never composed at run time.
class FixedText {
  public:
    consteval FixedText(const char* text) : text_(text) {}
    consteval FixedText(std::string_view text) : text_(text) {}
    constexpr operator std::string_view() const noexcept { return text_; }

  private:
    std::string_view text_;
};

/// The error of the core library: exactly one of six kinds, each with its display text.
///
/// `Input` and `Invalid` carry fixed texts compiled into the program; `Message` a text
/// composed at run time; `Io`, `Http` and `Json` wrap what the failing system, HTTP
/// client or JSON decoder reported. Only `Io` and `Json` may carry a cause.
///
/// Beside its kind every error has a `FailureKind`, the vocabulary front ends act on: derived
/// from the error unless the code that fails sets it. It never changes the display text.
class Error {
  public:
    /// The caller's input is unacceptable (a malformed argument, a missing setting).
    struct Input {
        std::string_view message;
    };
    /// Data read, downloaded or found on disk failed a check.
    struct Invalid {
        std::string_view message;
    };
    /// A message composed at run time.
    struct Message {
        std::string message;
    };
    /// A file-system, pipe or process failure, or a stream that cannot be read because its
    /// content breaks its format (a damaged gzip or tar archive fails the read of the stream
    /// it is unpacked from). With `message` empty it reads as the system's description of
    /// `code` followed by " (os error N)".
    struct Io {
        int code = 0;
        std::string message;
    };
    /// A failed HTTP exchange, in the HTTP agent's own words. `kind` and `status` let
    /// callers decide on retries without reading the text.
    struct Http {
        enum class Kind { Transport, Timeout, Status, TooLarge, Other };
        std::string message;
        Kind kind = Kind::Other;
        int status = 0;
        /// The start of the answer body of a refused request (`Status`), where a registry
        /// says why; never part of the message.
        std::string answer{};
    };
    /// A JSON document that did not decode into the expected record.
    struct Json {
        std::string message;
    };

    using Kind = std::variant<Input, Invalid, Message, Io, Http, Json>;

    Error(Kind kind) : kind_(std::move(kind)) {}

    static Error input(FixedText fixed) { return Error(Input{fixed}); }
    static Error invalid(FixedText fixed) { return Error(Invalid{fixed}); }
    static Error message(std::string text) { return Error(Message{std::move(text)}); }
    static Error http(std::string text, Http::Kind kind = Http::Kind::Other, int status = 0,
                      std::string answer = {}) {
        return Error(Http{std::move(text), kind, status, std::move(answer)});
    }
    static Error json(std::string text) { return Error(Json{std::move(text)}); }
    /// An `Io` error for an errno value, read as the system describes it.
    static Error io(int code) { return Error(Io{code, {}}); }
    /// An `Io` error with its own text (what failed and why); `code` may be 0.
    static Error io(int code, std::string text) { return Error(Io{code, std::move(text)}); }
    /// An `Io` error for content that breaks its format, such as a damaged gzip or tar
    /// stream: no system error lies behind it, so the code is 0 and `text` says what is
    /// wrong and where.
    static Error malformed(std::string text) { return Error(Io{0, std::move(text)}); }
    /// An `Io` error for the current value of errno.
    static Error last_os_error();

    /// Puts `cause` behind this error; only `Io` and `Json` report a cause, so on other
    /// kinds this is ignored.
    Error with_cause(Error cause) &&;

    /// Sets the failure kind, where the failing code knows more than `failure_kind` can
    /// derive (a damaged installation, a missing publisher key, a locked key store).
    Error with_failure_kind(FailureKind kind) &&;
    /// The kind set with `with_failure_kind`; otherwise derived: `Input` is invalid_input;
    /// `Io` with ENOSPC or EDQUOT is disk_full and with ECANCELED cancelled; `Http` transport
    /// failures and time-outs, 429 and 5xx are network, 401 and 403 refused, 404 not_found,
    /// 409 conflict, 400 and 422 invalid_input, 413 and an answer over its cap too_large.
    /// Anything else takes its cause's kind, or is failed.
    [[nodiscard]] FailureKind failure_kind() const noexcept;

    /// Names the input fields this error is about, as the caller's record names them (the
    /// members of `publish::Publish`), so that each front end can point at them its own way:
    /// the window by its own labels, `kivo` by its options. The names must be literals.
    Error with_fields(std::initializer_list<std::string_view> fields) &&;
    /// The fields named with `with_fields`, none otherwise.
    [[nodiscard]] std::span<const std::string_view> fields() const noexcept { return fields_; }

    [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
    template <typename K>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<K>(kind_);
    }
    /// The errno value of an `Io` error, 0 for the other kinds.
    [[nodiscard]] int os_code() const noexcept;

    /// The text this error shows.
    [[nodiscard]] std::string display() const;
    /// The wrapped error's cause for `Io` and `Json`; null otherwise.
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<const Error> cause_;
    std::optional<FailureKind> failure_kind_;
    std::vector<std::string_view> fields_;
};

template <typename T>
using Result = std::expected<T, Error>;

/// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace kivo

#define KIVO_CONCAT_INNER_(a, b) a##b
#define KIVO_CONCAT_(a, b) KIVO_CONCAT_INNER_(a, b)
#define KIVO_TRY_WITH_(tmp, ...)                                                                   \
    __extension__({                                                                                \
        auto&& tmp = (__VA_ARGS__);                                                                \
        if (!tmp.has_value()) [[unlikely]]                                                         \
            return ::std::unexpected(::std::move(tmp).error());                                    \
        ::std::move(tmp).value();                                                                  \
    })

/// Yields the value of a `std::expected`, or returns its error from the enclosing function.
#define KIVO_TRY(...) KIVO_TRY_WITH_(KIVO_CONCAT_(kivo_try_, __COUNTER__), __VA_ARGS__)
