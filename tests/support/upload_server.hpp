#pragma once

#include "http_server.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::test {

/// A registry stand-in for uploads that answers each PUT with the next status of a script
/// (200 once the script is used up) and records what it was sent, so tests can inject
/// failures the real registry never makes. Every other request is answered 404.
class UploadServer {
  public:
    struct Seen {
        std::string target;
        std::string authorization;
        std::string content_type;
        std::string body;
        std::chrono::steady_clock::time_point at;
    };

    /// `answer` is the body of every answer.
    explicit UploadServer(std::vector<int> statuses = {}, std::string answer = "{}")
        : statuses_(statuses.begin(), statuses.end()), answer_(std::move(answer)) {
        loopback_.server.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
            if (before_answer_)
                before_answer_(req.target);
            std::lock_guard lock(mutex_);
            seen_.push_back({req.target, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body,
                             std::chrono::steady_clock::now()});
            res.status = 200;
            if (!statuses_.empty()) {
                res.status = statuses_.front();
                statuses_.pop_front();
            }
            res.set_content(answer_, "application/json");
        });
        loopback_.start();
    }

    /// Runs `hook` with the target of every PUT before it is recorded and answered, so that a
    /// test can change files while a publication is under way. Set it before the first PUT.
    void before_answer(std::function<void(const std::string& target)> hook) {
        before_answer_ = std::move(hook);
    }

    [[nodiscard]] std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    /// The server's base URL, "http://127.0.0.1:PORT".
    [[nodiscard]] std::string base() const { return loopback_.base(); }
    /// The upload prefix of `project` at this server.
    [[nodiscard]] std::string prefix(const std::string& project = "ns/game") const {
        return loopback_.base() + "/v2/" + project;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<int> statuses_;
    std::string answer_;
    std::vector<Seen> seen_;
    std::function<void(const std::string&)> before_answer_;
    LoopbackServer loopback_;
};

}  // namespace kivo::test
