#pragma once

#include "kivo/http.hpp"

#include <chrono>
#include <thread>

namespace kivo::publish {

// Sends a request of a publication, trying again after failures that another attempt may
// cure (transport failures, time-outs, 5xx answers): three attempts, 250 ms and then 500 ms
// apart.
inline Result<http::Response> send_with_attempts(const http::Agent& agent,
                                                 const http::Request& request) {
    constexpr int attempts = 3;
    constexpr std::chrono::milliseconds first_wait{250};
    for (int attempt = 0;; ++attempt) {
        auto answer = agent.send(request);
        if (answer || attempt + 1 == attempts || !http::retryable(answer.error()))
            return answer;
        std::this_thread::sleep_for(first_wait * (1 << attempt));
    }
}

}  // namespace kivo::publish
