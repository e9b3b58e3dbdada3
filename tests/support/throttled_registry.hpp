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
/// release is incremental: the archive cut into that many pieces, fetched by digest.
class ThrottledRegistry {
  public:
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
        server.server.Get(
            R"(/v2/slow/game/release/(stable|2\.0\.0))", [blob](const auto&, auto& response) {
                const nlohmann::json document{{"project", "slow/game"},
                                              {"version", "2.0.0"},
                                              {"metadata", {{"title", "Slow Game"}}},
                                              {"native_targets", {{kivo::target_key, blob}}}};
                response.set_content(document.dump(), "application/json");
            });
        server.server.Get("/v2/slow/game/signing", [](const auto&, auto& response) {
            response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
        });
        server.server.Get("/v1/slow/game/artifact/2.0.0", [this](const auto& request,
                                                                 auto& response) {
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
        server.server.Post("/v2/slow/game/receipt", [](const auto&, auto& response) {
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
    std::map<std::string, std::string> pieces_;
    mutable std::mutex mutex_;
    std::map<std::string, int> fetched_;
};

}  // namespace kivo::test
