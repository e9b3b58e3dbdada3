#pragma once

#include <string_view>

// Named steps of the work that must survive a crash (installing, saving the inventory), where
// a test program can stop or kill the process to show that every step leaves consistent files
// behind. A step does nothing unless a handler is installed, and only test programs install
// one: the shipped launcher never reacts to any of them.
namespace kivo {

/// What a test program runs at each step; it may stop or kill the process there.
using FailpointHandler = void (*)(std::string_view step);

/// Installs `handler` for every later `failpoint` (nullptr removes it). For test programs.
void set_failpoint_handler_for_testing(FailpointHandler handler) noexcept;

/// Marks that the work reached `step`; calls the installed handler, if there is one.
void failpoint(std::string_view step) noexcept;

}  // namespace kivo
