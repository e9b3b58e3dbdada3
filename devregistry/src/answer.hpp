#pragma once

#include "kivo/error.hpp"

#include <expected>
#include <string>
#include <utility>

namespace kivo::devregistry {

/// A refused request: the answer status and the text sent back as {"error": text}.
struct Refusal {
    int status;
    std::string message;

    Refusal(int code, std::string text) : status(code), message(std::move(text)) {}
    /// A storage failure: the registry's own fault.
    Refusal(const Error& error) : status(500), message(error.display()) {}
};

/// What every step of answering a request gives: its value or the refusal to send.
template <typename T>
using Answer = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string message) {
    return std::unexpected(Refusal(status, std::move(message)));
}

}  // namespace kivo::devregistry
