#pragma once

#include "kivo/http.hpp"

#include <chrono>

namespace kivo::publish {

// Sends a request of a publication, trying again after failures that another attempt may
// cure (transport failures, time-outs, 5xx answers): three attempts, 250 ms and then 500 ms
// apart.
inline Result<http::Response> send_with_attempts(const http::Agent& agent,
                                                 const http::Request& request) {
    // Nothing cancels a publication: the waits run out.
    return http::send_with_retries(agent, request,
                                   {.attempts = 3,
                                    .first_wait = std::chrono::milliseconds(250),
                                    .growth = 2,
                                    .on = http::RetryOn::network_and_io,
                                    .cancellation = nullptr});
}

}  // namespace kivo::publish
