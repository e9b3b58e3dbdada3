#pragma once

#include "kivo/checks.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

/// What a hostile registry puts in its answers to take over a terminal: a screen clear and a
/// cursor jump, a carriage return that overwrites the line, a line feed that forges a last
/// line, a right-to-left override and an 8-bit CSI (U+009B).
inline const std::string hostile_text =
    "\x1b[2J\x1b[H\rError: forged\nlast line \xe2\x80\xae\xc2\x9b"
    "31m";

/// The lines of `output`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// Success when every line of `output` is UTF-8 without a control, bidirectional or
/// separator character, so that what a program printed cannot drive the terminal.
inline testing::AssertionResult shown_safely(const std::string& output) {
    for (const auto& line : lines_of(output))
        if (!utf8_ok(line) || forbidden_character(line, false) || visible_text(line) != line)
            return testing::AssertionFailure() << "raw text in " << testing::PrintToString(line);
    return testing::AssertionSuccess();
}

}  // namespace kivo::test
