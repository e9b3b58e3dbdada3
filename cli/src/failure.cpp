#include "commands.hpp"

#include "kivo/checks.hpp"

#include <iostream>

namespace kivo::cli {

namespace {

// The option of `kivo publish` that sets a `Publish` field: the field's name with "-" for
// "_" ("web_url" is --web-url), as `add_publish_options` names them.
std::string option_of(std::string_view field) {
    std::string option = "--" + std::string(field);
    for (char& c : option)
        if (c == '_')
            c = '-';
    return option;
}

// " (--file, --web-dir or --web-url)" for the fields a failure is about; nothing for none.
std::string options_of(std::span<const std::string_view> fields) {
    if (fields.empty())
        return {};
    std::string text = " (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += i + 1 == fields.size() ? " or " : ", ";
        text += option_of(fields[i]);
    }
    return text + ")";
}

}  // namespace

int exit_status(FailureKind kind) {
    // No default: a new kind must get a status of its own here and in kivo(1). 2 (usage) and
    // 3 (an account action the key store could not follow) have their own meanings.
    switch (kind) {
    case FailureKind::failed:
        return 1;
    case FailureKind::invalid_input:
        return 4;
    case FailureKind::not_found:
        return 5;
    case FailureKind::conflict:
        return 6;
    case FailureKind::refused:
        return 7;
    case FailureKind::no_key:
        return 8;
    case FailureKind::key_store_unavailable:
        return 9;
    case FailureKind::too_large:
        return 10;
    case FailureKind::network:
        return 11;
    case FailureKind::disk_full:
        return 12;
    case FailureKind::cancelled:
        return 13;
    case FailureKind::damaged_install:
        return 14;
    case FailureKind::cannot_confine:
        return 15;
    }
    return 1;
}

// A failure's text may hold a registry's or a file's: one line, its controls escaped.
int failure(const Failure& failed) {
    std::cerr << "kivo: " << visible_text(failed.render()) << options_of(failed.fields()) << "\n";
    return exit_status(failed.kind());
}

int failure(const Error& error) {
    std::cerr << "kivo: " << visible_text(error.display()) << options_of(error.fields()) << "\n";
    return exit_status(error.failure_kind());
}

int failure(const std::string& message, FailureKind kind) {
    return failure(Failure(message, kind));
}

std::string printed_json(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo::cli
