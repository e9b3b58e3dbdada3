#include "kivo_app/app/game_window.hpp"

#include "kivo/checks.hpp"
#include "kivo_app/app/not_utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace kivo::app {

namespace {
constexpr std::string_view folder_prompt = "Choose a game project folder";
}

std::string next_game_label() {
    static std::atomic<unsigned long long> counter{0};
    return "game-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::string game_window_title(std::string_view project, const nlohmann::json& release) {
    if (release.is_object()) {
        const auto metadata = release.find("metadata");
        if (metadata != release.end() && metadata->is_object()) {
            const auto title = metadata->find("title");
            if (title != metadata->end() && title->is_string())
                return title->get<std::string>();
        }
    }
    return std::string(project);
}

bool game_navigation_allowed(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(url.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https" || scheme == "http" || scheme == "about";
}

Outcome<void>
open_web_build(platform::Desktop& desktop, std::string_view project, const nlohmann::json& release,
               const std::function<Outcome<std::string>(const std::string& version)>& link) {
    const auto web = release.find("web");
    if (web == release.end() || web->is_null())
        return fail("No web build in this release", FailureKind::not_found);
    const auto version = release.find("version");
    if (version == release.end() || !version->is_string())
        return fail("Release document without a version");
    auto url = KIVO_TRY(link(version->get<std::string>()));
    return desktop.open_game_window(
        {next_game_label(), std::move(url), game_window_title(project, release)});
}

Outcome<nlohmann::json> pick_directory(platform::Desktop& desktop) {
    auto chosen = KIVO_TRY(desktop.choose_folder(std::string(folder_prompt)));
    if (!chosen)
        return nullptr;
    // A folder name is bytes; the page can only be given text, and a replaced byte would
    // name another folder.
    if (!utf8_ok(*chosen))
        return fail(std::string(not_utf8));
    // Surrounding white space is never part of a chosen folder: the chooser's answer ends
    // in "/", so this removes only what a chooser adds around it, such as a line end.
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = chosen->find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return chosen->substr(first, chosen->find_last_not_of(space) - first + 1);
}

}  // namespace kivo::app
