/*
 * Serves canned HTTP answers to GET and PUT requests and keeps a record of what arrived. The test
 * thread fills the script and reads the record, while the server's handler records each request
 * and picks its answer; one mutex guards both. An answer that stalls is held outside that mutex
 * until the destructor raises the release flag or ten seconds pass.
 */
#pragma once

#include "http_server.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

/// A registry on loopback that answers each request target (path and query) from a script,
/// so a test can inject faults: statuses, redirects, odd bodies, stalls.
class ScriptedRegistry {
  public:
    struct Answer {
        Answer(int code, std::string text, std::string redirect = {}, bool hold = false)
            : status(code), body(std::move(text)), location(std::move(redirect)), stall(hold) {}

        int status;
        std::string body;
        /// A "Location" header, for redirects.
        std::string location;
        /// Hold the answer back until the test ends.
        bool stall;
    };
    /// One request as the server saw it.
    struct Seen {
        std::string target;
        // Empty optional when the header was absent, which differs from a header sent with an
        // empty value.
        std::optional<std::string> installation;
        std::string method = "GET";
        std::optional<std::string> authorization = std::nullopt;
    };

    ScriptedRegistry() {
        const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        loopback_.server.Get(".*", answer);
        loopback_.server.Put(".*", answer);
        loopback_.start();
    }
    ~ScriptedRegistry() {
        // Must come before the stop: a handler in the stall loop polls this flag every 5 ms and
        // would otherwise sleep out its ten seconds.
        released_ = true;
        loopback_.stop();
    }

    /// Answers `target` with `answers` in turn; the last one repeats.
    void on(const std::string& target, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        // Replaces whatever was left of an earlier script for this target. An empty list makes the
        // target answer 404.
        script_[target] = std::deque<Answer>(answers.begin(), answers.end());
    }
    /// Answers `target` with `body` and status 200, every time.
    void json(const std::string& target, const nlohmann::json& body) {
        on(target, {{200, body.dump()}});
    }

    [[nodiscard]] std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    [[nodiscard]] std::size_t hits(const std::string& target) const {
        std::size_t count = 0;
        // Works on the copy from seen(), which takes the mutex itself, so this method must not
        // hold it.
        for (const auto& request : seen())
            count += request.target == target;
        return count;
    }
    [[nodiscard]] std::string base() const { return loopback_.base(); }

  private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        Answer answer{404, "{\"error\":\"not scripted\"}"};
        {
            std::lock_guard lock(mutex_);
            std::optional<std::string> installation;
            if (req.has_header("X-Kivo-Installation"))
                installation = req.get_header_value("X-Kivo-Installation");
            std::optional<std::string> authorization;
            if (req.has_header("Authorization"))
                authorization = req.get_header_value("Authorization");
            // Recorded before the lookup, so unscripted and stalled requests count too.
            seen_.push_back({req.target, installation, req.method, authorization});
            auto found = script_.find(req.target);
            if (found != script_.end() && !found->second.empty()) {
                answer = found->second.front();
                // With answers 503 then 200, the first request gets 503 and drops it; the second
                // and later ones get 200, which stays as the only element.
                if (found->second.size() > 1)
                    found->second.pop_front();
            }
        }
        // Waits without the mutex, so other requests and seen() go on during a stall.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answer.stall && !released_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.status = answer.status;
        if (!answer.location.empty())
            res.set_header("Location", answer.location);
        res.set_content(answer.body, "application/json");
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Answer>> script_;
    std::vector<Seen> seen_;
    std::atomic<bool> released_ = false;
    // Declared last, so the members its handlers use are built before it and destroyed after it.
    LoopbackServer loopback_;
};

}  // namespace kivo::test
