// The real window module under a host of the tests' own, with no WebDriver: WebKit treats a
// view that WebDriver controls differently (it ignores `window.print()` there, for one), so
// what only an ordinary view does is seen through this program. It opens the launcher window
// as the launcher does, with a bridge that refuses every call, and one game window at URL.
//   window_module_host MODULE URL
#include "platform/window_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

using namespace kivo::app::platform;

class Host final : public WindowHost {
  public:
    explicit Host(std::string game) : game_(std::move(game)) {}

    std::optional<std::string> set_up(WindowServices& services) override {
        // Set-up runs before the window exists; the game window opens once it does.
        std::thread([&services, game = game_] {
            services.open_game_window("game-1", game, "Game");
        }).detach();
        return std::nullopt;
    }
    void invoke(std::string, std::string, std::function<void(WindowReply)> done) override {
        done(std::unexpected(std::string(R"({"kind":"refused","message":"No launcher here"})")));
    }
    bool launcher_page(std::string_view url) const override {
        return url.starts_with("kivo://localhost/");
    }
    bool game_page(std::string_view url) const override {
        return url.starts_with("http://") || url.starts_with("https://") ||
               url.starts_with("about:");
    }

  private:
    std::string game_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: window_module_host MODULE URL\n", stderr);
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Entry = const WindowModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, window_module_entry));
    const WindowModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != window_module_version()) {
        std::fputs("not this build's window module\n", stderr);
        return 1;
    }
    // Lives until the process ends, as the launcher's host does.
    auto* host = new Host(argv[2]);
    return module->run(*host, ShellOptions{});
}
