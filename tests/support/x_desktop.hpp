#pragma once

// The window tests' desktop: an X server (Xvfb), commands run through the shell, and the
// real X tools (xdotool, xclip) that act on the windows as a user would.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace kivo::test {

/// Starts Xvfb on a free display and returns the display's name (":N"). The numbers start
/// high and vary by process, away from the displays that people and other test runs use.
template <typename Process>
std::string start_xvfb(Process& child) {
    const int base = 300 + static_cast<int>(::getpid() % 400);
    for (int number = base; number < base + 40; ++number) {
        const auto name = ":" + std::to_string(number);
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (std::filesystem::exists(socket) ||
            std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        child = Process({"Xvfb", name, "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::exists(socket) && child.running())
                return name;
            if (!child.running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        child.stop();
    }
    throw std::runtime_error("Xvfb did not start");
}

// Runs `command` through the shell; its standard output and exit status.
inline std::pair<std::string, int> output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"popen failed", -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs `command` through the shell; its output (stdout and stderr) and exit status.
inline std::pair<std::string, int> run_shell(const std::string& command) {
    return output_of(command + " 2>&1");
}

// Presses a key on the real keyboard of the X server, in the launcher window. WebDriver's
// own key input is not supported by this WebKitGTK build.
inline void press_key(const std::string& key) {
    const auto [output, status] = run_shell(
        "timeout 5 xdotool search --onlyvisible --name '^Kivo$' windowfocus --sync key " + key);
    ASSERT_EQ(status, 0) << output;
}

// The text on the X server's clipboard, read by a real clipboard client.
inline std::string clipboard() {
    const auto [output, status] = run_shell("timeout 5 xclip -o -selection clipboard");
    return status == 0 ? output : "(xclip failed: " + output + ")";
}

// The X window whose title is exactly `title`, waited for; empty when none appears.
inline std::string x_window(const std::string& title) {
    for (int i = 0; i < 200; ++i) {
        const auto [output, status] =
            output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        if (status == 0 && !output.empty())
            return output.substr(0, output.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// True once no visible X window has the title `title`.
inline bool x_window_gone(const std::string& title) {
    for (int i = 0; i < 200; ++i) {
        if (output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null")
                .first.empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Focuses the X window `id` and presses `keys` there, one after the other.
inline void keys_in(const std::string& id, const std::string& keys) {
    const auto [output, status] =
        run_shell("timeout 5 xdotool windowfocus --sync " + id + " key --delay 50 " + keys);
    ASSERT_EQ(status, 0) << output;
}

// Focuses the X window `id` and types `text` there.
inline void type_in(const std::string& id, const std::string& text) {
    const auto [output, status] = run_shell("timeout 10 xdotool windowfocus --sync " + id +
                                            " type --delay 20 '" + text + "'");
    ASSERT_EQ(status, 0) << output;
}

}  // namespace kivo::test
