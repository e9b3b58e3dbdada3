// Opens the launcher window: loads the window module and lends it the application core.
#include "kivo/checks.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/app/game_window.hpp"
#include "kivo_app/app/startup.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_app/app/updates.hpp"
#include "window_shell.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifndef KIVO_WINDOW_MODULE
#error "KIVO_WINDOW_MODULE must name the window module's path relative to the launcher's folder"
#endif

namespace kivo::app::platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compact JSON text for the page; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string as_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The application side of the window: the state and dispatcher of the page's calls, and the
// window's services lent to the actions as their desktop and event sink.
class Host final : public WindowHost, public Desktop, public EventSink {
  public:
    std::optional<std::string> set_up(WindowServices& services) override {
        services_ = &services;
        auto state = app::set_up();
        // The shell prints it on standard error.
        if (!state)
            return visible_text(state.error().render());
        state_.emplace(std::move(*state));
        dispatcher_ = std::make_unique<Dispatcher>(*state_, Frontend{*this, *this});
        // The installed games' channels, checked now and every few hours.
        watch_ = std::make_unique<UpdateWatch>(
            [this](const Cancellation& cancellation) {
                watch_round(*state_, Frontend{*this, *this}, cancellation);
            },
            update_check_interval());
        // Nothing of it outlives the launcher: an update it is installing is cancelled and
        // unwound like any other install.
        on_termination([watch = watch_.get()] {
            watch->request_stop();
            cancel_running_downloads();
            watch->stop();
        });
        return std::nullopt;
    }

    void invoke(std::string label, std::string message,
                std::function<void(WindowReply)> done) override {
        const auto reject = [&done](const Rejection& rejection) {
            done(std::unexpected(as_text(to_json(rejection))));
        };
        const auto parsed = json::parse(message, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
            return reject({"Unknown command", FailureKind::invalid_input});
        // The one command the page may invoke.
        const auto command = parsed["cmd"].get<std::string>();
        if (command != "dispatch")
            return reject({"Command not allowed: " + command, FailureKind::refused});
        // The document that sent the call, as the bridge's own world reports it: that world
        // exists only in the launcher's documents, so a page "main" is navigating to or from
        // cannot speak for it (the view's URI already names a pending load).
        Caller caller{std::move(label), std::string()};
        if (const auto sender = parsed.find("document");
            sender != parsed.end() && sender->is_string())
            caller.url = sender->get<std::string>();
        else
            caller.url = std::unexpected(std::string("The window shows no page"));
        // Handed on parsed: the message is read once.
        const auto arguments = parsed.find("args");
        dispatcher_->dispatch_parsed(
            caller, arguments != parsed.end() ? *arguments : json::object(),
            [done = std::move(done)](Reply answer) {
                if (!answer)
                    return done(std::unexpected(as_text(to_json(answer.error()))));
                done(std::move(*answer).dump(json::error_handler_t::replace));
            });
    }

    bool launcher_page(std::string_view url) const override { return launcher_origin(url); }
    bool game_page(std::string_view url) const override { return game_navigation_allowed(url); }

    Outcome<void> copy_to_clipboard(const std::string& text) override {
        auto copied = services_->copy_to_clipboard(text);
        if (!copied)
            return fail(std::move(copied.error()));
        return {};
    }

    Outcome<std::optional<std::string>> choose_folder(const std::string& prompt) override {
        auto chosen = services_->choose_folder(prompt);
        if (!chosen)
            return fail(std::move(chosen.error()));
        return std::move(*chosen);
    }

    Outcome<void> open_game_window(const GameWindow& window) override {
        services_->open_game_window(window.label, window.url, window.title);
        return {};
    }

    // The host lives until the process ends, so a game's watcher may report to it any time.
    bool watches_games() const override { return true; }

    void emit(std::string_view event, const json& payload) override {
        services_->emit(event, as_text(payload));
    }
    // The page keeps the last lines of a build only: a flood of output costs it that much.
    std::optional<std::size_t> build_log_tail() const override { return build_log_shown_chars; }

  private:
    WindowServices* services_ = nullptr;
    std::optional<State> state_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<UpdateWatch> watch_;
};

// The window module sits at a fixed place beside the launcher's own program file, as the
// kernel names it (symbolic links resolved): no search path or environment variable chooses
// the code loaded into the launcher.
Outcome<fs::path> module_path() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find the launcher's own program: " + error.message());
    return (self.parent_path() / KIVO_WINDOW_MODULE).lexically_normal();
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* into, std::size_t size, off_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, offset);
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// What is wrong with the module file at `path` before the dynamic loader maps it, if anything.
// The loader maps the segments that the headers name; one that runs past the end of a cut-off
// file would end the launcher with SIGBUS instead of an error.
std::optional<std::string> damage(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;  // the loader says why
    struct stat status {};
    ElfW(Ehdr) header{};
    std::optional<std::string> found;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        found = "not a regular file";
    else if (!read_at(fd, &header, sizeof header, 0) ||
             std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        found = "not a shared library";
    else if (header.e_phentsize != sizeof(ElfW(Phdr)))
        found = "not a shared library of this machine";
    const auto size = static_cast<std::uint64_t>(status.st_size);
    for (unsigned i = 0; !found && i < header.e_phnum; ++i) {
        ElfW(Phdr) segment{};
        const auto at = std::uint64_t{header.e_phoff} + std::uint64_t{i} * sizeof segment;
        if (at + sizeof segment > size ||
            !read_at(fd, &segment, sizeof segment, static_cast<off_t>(at)))
            found = "damaged: its headers are cut off";
        else if (segment.p_type == PT_LOAD &&
                 (segment.p_offset > size || segment.p_filesz > size - segment.p_offset))
            found = "damaged: shorter than its headers say";
    }
    close(fd);
    return found;
}

Outcome<const WindowModule*> load_module() {
    const auto path = KIVO_TRY(module_path());
    if (const auto wrong = damage(path))
        return fail("cannot load the window module: " + path.string() + ": " + *wrong);
    // Everything bound now: a module that cannot be loaded whole fails here, with the loader's
    // reason, rather than midway through the window's life. Its libraries stay to itself.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        return fail("cannot load the window module: " +
                    std::string(reason != nullptr ? reason : path.string()));
    }
    using Entry = const WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, window_module_entry));
    if (entry == nullptr)
        return fail(path.string() + " is not a Kivo window module");
    const WindowModule* module = entry();
    if (module == nullptr || module->version == nullptr ||
        module->version != window_module_version() || module->run == nullptr)
        return fail("the window module " + path.string() + " belongs to another version of Kivo");
    // Never unloaded: its threads and callbacks live until the process ends.
    return module;
}

}  // namespace

int run_window_shell(const ShellOptions& options) {
    const auto module = load_module();
    if (!module) {
        std::cerr << "Start Kivo: " << visible_text(module.error().render()) << '\n';
        return 1;
    }
    // Lives until the process ends: workers may still hold it while the process exits.
    auto* host = new Host();
    return (*module)->run(*host, options);
}

}  // namespace kivo::app::platform
