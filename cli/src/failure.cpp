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
    // The statuses are written in the list of kinds, next to each kind (kivo(1) lists them).
    switch (kind) {
#define KIVO_FAILURE_KIND_STATUS(name, status)                                                     \
    case FailureKind::name:                                                                        \
        return status;
        KIVO_FAILURE_KINDS(KIVO_FAILURE_KIND_STATUS)
#undef KIVO_FAILURE_KIND_STATUS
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
