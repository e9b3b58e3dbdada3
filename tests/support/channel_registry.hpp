#pragma once

#include "app_archive.hpp"
#include "http_server.hpp"
#include "kivo/checks.hpp"
#include "kivo/library.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace kivo::test {

/// A registry on loopback that answers release documents ("/v2/NS/NAME/release/CHANNEL") from
/// what a test published, with a status of its choosing per project to inject faults, and
/// counts every request, artifact and part requests apart.
class ChannelRegistry {
  public:
    ChannelRegistry() {
        server_.server.set_pre_routing_handler([this](const httplib::Request& request, auto&) {
            ++requests;
            if (request.path.find("/artifact/") != std::string::npos)
                ++artifact_requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.server.Get(R"(/v2/([^/]+/[^/]+)/release/([^/]+))",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               answer(request.matches[1], request.matches[2], response);
                           });
        // As a registry answers: without Nagle's wait on a kept-alive connection, and with
        // room for a burst of connections (the library listens with a backlog of 5, so some
        // of eight connections at once would wait a second for their SYN to be sent again).
        server_.server.set_tcp_nodelay(true);
        int listening = -1;
        server_.server.set_socket_options([&listening](socket_t socket) {
            int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listening = socket;
        });
        server_.start();
        if (listening >= 0)
            ::listen(listening, SOMAXCONN);
    }

    [[nodiscard]] std::string base() const { return server_.base(); }

    /// Makes `document` the answer for `project` on `channel`.
    void publish(const std::string& project, const std::string& channel,
                 const nlohmann::json& document) {
        std::lock_guard lock(mutex_);
        documents_[{project, channel}] = document.dump();
    }
    /// Answers every release request of `project` with `status` from now on (0: as published).
    void fail(const std::string& project, int status) {
        std::lock_guard lock(mutex_);
        failing_[project] = status;
    }
    void stop() { server_.stop(); }

    std::atomic<int> requests{0};
    std::atomic<int> artifact_requests{0};
    /// How long each release document waits before it is answered (a registry far away).
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

  private:
    void answer(const std::string& project, const std::string& channel,
                httplib::Response& response) {
        if (const auto wait = delay.load(); wait.count() > 0)
            std::this_thread::sleep_for(wait);
        std::lock_guard lock(mutex_);
        if (const auto failing = failing_.find(project);
            failing != failing_.end() && failing->second != 0) {
            response.status = failing->second;
            response.set_content(R"({"error":"injected"})", "application/json");
            return;
        }
        const auto found = documents_.find({project, channel});
        if (found == documents_.end()) {
            response.status = 404;
            response.set_content(R"({"error":"no such release"})", "application/json");
            return;
        }
        response.set_content(found->second, "application/json");
    }

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> documents_;
    std::map<std::string, int> failing_;
    // Last, so that it stops before the state its handlers use goes away.
    LoopbackServer server_;
};

/// A release document of `project` at `version` whose build for this machine is `native`
/// ({"digest", "size"} and, for an incremental archive, "parts").
inline nlohmann::json release_document(const std::string& project, const std::string& version,
                                       const nlohmann::json& native) {
    return {{"project", project},
            {"version", version},
            {"metadata", {{"title", "Game " + project}}},
            {"native_targets", {{kivo::target_key, native}}}};
}

/// Installs a small Linux package as `project` at `version` in the library of `base`, as an
/// install would have activated it, with the library under `folders`. Returns the archive.
inline std::vector<std::uint8_t> install_package(const Folders& folders, const std::string& base,
                                                 const std::string& project,
                                                 const std::string& version,
                                                 const std::string& channel = "stable",
                                                 bool pin = false) {
    const auto archive = gzip(game_package("#!/bin/sh\n# " + project + "\nexit 0\n").finish());
    auto library = library::Library::open(folders, base);
    if (!library)
        throw std::runtime_error(library.error().display());
    const auto path =
        library->activate(release_of(project, version, archive), archive, channel, pin);
    if (!path)
        throw std::runtime_error(path.error().display());
    return archive;
}

}  // namespace kivo::test
