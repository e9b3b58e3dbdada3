#pragma once

// A small WebDriver client (plain JSON over HTTP) and the WebKitWebDriver process, which
// starts the launcher with automation per session and drives its real window.

#include "../support/process.hpp"

#include <glib.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {

using nlohmann::json;

/// A TCP port on the loopback interface that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// Thrown when a WebDriver command fails; carries the driver's message.
struct WebDriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// One WebDriver session: one run of the launcher.
class Session {
  public:
    Session(int port, const std::string& binary, std::vector<std::string> args)
        : client_("127.0.0.1", port) {
        client_.set_read_timeout(60, 0);
        const json capabilities{
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        id_ = command("POST", "/session", capabilities)["sessionId"].get<std::string>();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        try {
            command("DELETE", "/session/" + id_, nullptr);
        } catch (...) {
            // The launcher may already be gone; the driver ends it either way.
        }
    }

    /// Runs `body` (a function body; `arguments` holds `args`) in the page and returns its value.
    json execute(const std::string& body, json args = json::array()) {
        return command("POST", path("/execute/sync"), {{"script", body}, {"args", args}});
    }
    /// Like `execute`, but `body` calls its last argument with the value.
    json execute_async(const std::string& body, json args = json::array()) {
        return command("POST", path("/execute/async"), {{"script", body}, {"args", args}});
    }
    /// Waits up to `timeout` for `expression` to be truthy in the page; returns its value (true
    /// for an element).
    json wait_for(const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        json value;
        while (true) {
            try {
                // An element is reported as true: a page that redraws may have replaced it
                // before the driver can hand it back, which fails as a stale element.
                value = execute("const value = (" + expression +
                                "); return value instanceof Node ? true : value;");
            } catch (const WebDriverError& error) {
                // A poll that meets a navigation loses its reply; the next one asks the new page.
                if (std::string_view(error.what()).find("before the unload event") ==
                    std::string_view::npos)
                    throw;
                value = nullptr;
            }
            const bool truthy = !(value.is_null() || value == false || value == 0 || value == "");
            if (truthy)
                return value;
            if (std::chrono::steady_clock::now() > until)
                throw WebDriverError("timed out waiting for " + expression);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    /// Clicks the first enabled button whose text is exactly `label` (inside `scope`, a CSS
    /// selector). This WebKitGTK build has no simulated pointer input ("unsupported
    /// operation"), so the click is the element's own, with the page's real handlers.
    void click_button(const std::string& label, const std::string& scope = "body") {
        wait_for("[...document.querySelectorAll('" + scope +
                 " button')].find(b => b.textContent === " + json(label).dump() +
                 " && !b.disabled)");
        execute("[...document.querySelectorAll('" + scope +
                    " button')].find(b => b.textContent === arguments[0] && !b.disabled).click();",
                {label});
    }
    /// Clicks the button as `click_button` does and waits until its action has ended: the
    /// button, disabled while its handler runs, is enabled again or was redrawn away. The
    /// button is taken in the same script that clicks it, so a fast action cannot finish
    /// and redraw the view between the two.
    void press_button(const std::string& label, const std::string& scope,
                      std::chrono::milliseconds timeout) {
        const auto find = "[...document.querySelectorAll('" + scope +
                          " button')].find(b => b.textContent === " + json(label).dump() +
                          " && !b.disabled)";
        wait_for(find);
        execute("window.__pressed = " + find + "; window.__pressed.click();");
        wait_for("!window.__pressed.disabled || !window.__pressed.isConnected", timeout);
    }
    void navigate(const std::string& url) { command("POST", path("/url"), {{"url", url}}); }
    /// The browsing context's URL: that of a load in progress, if there is one.
    std::string url() { return command("GET", path("/url"), nullptr).get<std::string>(); }
    /// How long `navigate` waits for its page to load before it reports a time-out.
    void set_page_load_timeout(std::chrono::milliseconds timeout) {
        command("POST", path("/timeouts"), {{"pageLoad", timeout.count()}});
    }
    std::string window_handle() {
        return command("GET", path("/window"), nullptr).get<std::string>();
    }
    std::vector<std::string> window_handles() {
        return command("GET", path("/window/handles"), nullptr).get<std::vector<std::string>>();
    }
    void switch_to(const std::string& handle) {
        command("POST", path("/window"), {{"handle", handle}});
    }
    void wait_for_windows(std::size_t count) {
        for (int i = 0; i < 200 && window_handles().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (window_handles().size() < count)
            throw WebDriverError("the window did not open");
    }
    /// Closes the current window; switch to another one afterwards.
    void close_window() { command("DELETE", path("/window"), nullptr); }
    std::string title() { return command("GET", path("/title"), nullptr).get<std::string>(); }
    json window_rect() { return command("GET", path("/window/rect"), nullptr); }
    /// The window's picture as PNG bytes.
    std::string screenshot() {
        const auto encoded = command("GET", path("/screenshot"), nullptr).get<std::string>();
        return decode_base64(encoded);
    }

  private:
    std::string path(const std::string& rest) const { return "/session/" + id_ + rest; }

    json command(const std::string& method, const std::string& target, const json& body) {
        httplib::Result result = method == "GET" ? client_.Get(target)
                                 : method == "DELETE"
                                     ? client_.Delete(target)
                                     : client_.Post(target, body.dump(), "application/json");
        if (!result)
            throw WebDriverError("WebDriver unreachable for " + target);
        auto answer = json::parse(result->body, nullptr, false);
        if (answer.is_discarded())
            throw WebDriverError("WebDriver answered " + result->body);
        auto value = answer.value("value", json());
        if (result->status >= 400) {
            const auto message =
                value.is_object() ? value.value("message", result->body) : result->body;
            throw WebDriverError(target + ": " + result->body);
        }
        return value;
    }

    static std::string decode_base64(const std::string& text) {
        gsize length = 0;
        guchar* bytes = g_base64_decode(text.c_str(), &length);
        std::string out(reinterpret_cast<const char*>(bytes), length);
        g_free(bytes);
        return out;
    }

    httplib::Client client_;
    std::string id_;
};

}  // namespace kivo::test
