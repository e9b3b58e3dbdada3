// A window module from another build of Kivo: the launcher must refuse it before it runs any
// of its code.
#include "platform/window_module.hpp"

#include <cstdio>

namespace {

int run(kivo::app::platform::WindowHost&, const kivo::app::platform::ShellOptions&) {
    std::puts("the foreign module ran");
    return 0;
}

}  // namespace

extern "C" const kivo::app::platform::WindowModule* kivo_window_module(void) {
    static const kivo::app::platform::WindowModule module{"kivo-window/0/0.0.0", &run};
    return &module;
}
