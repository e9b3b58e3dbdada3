#pragma once

#include "app_archive.hpp"
#include "http_server.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

/// A registry on loopback with one unsigned native release, "slow/game" 2.0.0 titled "Slow
/// Game": a bundle holding `payload` bytes that do not compress, so the archive is about that
/// large. Archive and piece bodies go out in 16 KiB slices at `rate` bytes per second (0: as
/// fast as the socket takes them); the rate may change while it serves. With `pieces` > 0 the
/// release is incremental: the archive cut into that many pieces, fetched by digest. Any one
/// kind of request can be held: accepted and never answered while the registry lives.
class ThrottledRegistry {
  public:
    /// The requests of an install, in the order it makes them.
    enum class Request { release, descriptor, policy, artifact, part, receipt };

    explicit ThrottledRegistry(std::size_t payload, std::uint64_t rate = 0, int pieces = 0)
        : rate_(rate) {
        std::mt19937 random(7);
        std::string noise(payload, '\0');
        for (char& c : noise)
            c = static_cast<char>(random());
        const auto tar = game_package().file("data/noise", noise).finish();
        const auto packed = gzip(tar);
        archive.assign(packed.begin(), packed.end());
        digest = kivo::digest(archive);
        nlohmann::json blob{{"digest", digest}, {"size", archive.size()}};
        if (pieces > 0) {
            nlohmann::json parts = nlohmann::json::array();
            const std::size_t step = (archive.size() + pieces - 1) / pieces;
            for (std::size_t at = 0; at < archive.size(); at += step) {
                std::string piece = archive.substr(at, step);
                const std::string name = kivo::digest(piece);
                parts.push_back({{"digest", name}, {"size", piece.size()}});
                pieces_[name] = std::move(piece);
            }
            blob["parts"] = parts;
        }
        server.server.Get(R"(/v2/slow/game/release/(stable|2\.0\.0))",
                          [this, blob](const auto&, auto& response) {
                              if (held(Request::release))
                                  return;
                              nlohmann::json document{{"project", "slow/game"},
                                                      {"version", "2.0.0"},
                                                      {"metadata", {{"title", "Slow Game"}}}};
                              if (legacy_)
                                  document["native"] = true;
                              else
                                  document["native_targets"] = {{kivo::target_key, blob}};
                              response.set_content(document.dump(), "application/json");
                          });
        server.server.Get("/v1/slow/game/release/2.0.0", [this, blob](const auto&, auto& response) {
            if (held(Request::descriptor))
                return;
            nlohmann::json descriptor = blob;
            descriptor.update({{"schema", 1}, {"project", "slow/game"}, {"version", "2.0.0"}});
            response.set_content(descriptor.dump(), "application/json");
        });
        server.server.Get("/v2/slow/game/signing", [this](const auto&, auto& response) {
            if (held(Request::policy))
                return;
            response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
        });
        server.server.Get("/v1/slow/game/artifact/2.0.0", [this](const auto& request,
                                                                 auto& response) {
            if (held(request.has_param("part") ? Request::part : Request::artifact))
                return;
            std::string body = archive;
            if (request.has_param("part")) {
                const auto found = pieces_.find(request.get_param_value("part"));
                if (found == pieces_.end()) {
                    response.status = 404;
                    return;
                }
                body = found->second;
            }
            {
                std::lock_guard lock(mutex_);
                ++fetched_[request.has_param("part") ? request.get_param_value("part") : "whole"];
            }
            serve(response, std::move(body));
        });
        server.server.Post("/v2/slow/game/receipt", [this](const auto&, auto& response) {
            if (held(Request::receipt))
                return;
            response.set_content("{}", "application/json");
        });
        server.start();
    }
    ~ThrottledRegistry() {
        stopping_ = true;
        server.stop();
    }

    [[nodiscard]] std::string base() const { return server.base(); }
    void set_rate(std::uint64_t rate) { rate_ = rate; }
    /// Describes the build in a legacy descriptor ("native": true, no "native_targets").
    void serve_legacy() { legacy_ = true; }
    /// Holds every request of this kind from now on, until `release_held` or the end.
    void hold(Request request) { hold_ = static_cast<int>(request); }
    /// Requests held so far.
    [[nodiscard]] int holding() const { return holding_; }
    /// Lets the held requests be answered after all.
    void release_held() { released_ = true; }
    /// Archive bytes the server has handed to the socket so far.
    [[nodiscard]] std::uint64_t sent() const { return sent_; }
    /// Requests for the whole archive ("whole") or for a piece (by its digest).
    [[nodiscard]] std::map<std::string, int> fetched() const {
        std::lock_guard lock(mutex_);
        return fetched_;
    }
    [[nodiscard]] std::vector<std::string> piece_digests() const {
        std::vector<std::string> out;
        for (const auto& [name, piece] : pieces_)
            out.push_back(name);
        return out;
    }

    std::string archive;
    std::string digest;
    LoopbackServer server;

  private:
    static constexpr std::size_t slice = 16 * 1024;

    // True once a held request is let go because the registry stops: it then goes unanswered.
    bool held(Request request) {
        if (hold_ != static_cast<int>(request))
            return false;
        ++holding_;
        while (!stopping_ && !released_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stopping_;
    }

    void serve(httplib::Response& response, std::string body) {
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_content_provider(
            shared->size(), "application/octet-stream",
            [this, shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::size_t count = std::min({slice, length, shared->size() - offset});
                if (const std::uint64_t rate = rate_; rate > 0)
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(count * 1'000'000 / rate));
                if (stopping_ || !sink.write(shared->data() + offset, count))
                    return false;
                sent_ += count;
                return true;
            });
    }

    std::atomic<std::uint64_t> rate_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> legacy_{false};
    std::atomic<int> hold_{-1};
    std::atomic<int> holding_{0};
    std::atomic<bool> released_{false};
    std::map<std::string, std::string> pieces_;
    mutable std::mutex mutex_;
    std::map<std::string, int> fetched_;
};

}  // namespace kivo::test
