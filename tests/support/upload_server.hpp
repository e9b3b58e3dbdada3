#pragma once

#include "http_server.hpp"

#include <chrono>
#include <deque>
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

    [[nodiscard]] std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    /// The upload prefix of `project` at this server.
    [[nodiscard]] std::string prefix(const std::string& project = "ns/game") const {
        return loopback_.base() + "/v2/" + project;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<int> statuses_;
    std::string answer_;
    std::vector<Seen> seen_;
    LoopbackServer loopback_;
};

}  // namespace kivo::test
