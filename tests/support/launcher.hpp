#pragma once

#include "kivo/checks.hpp"
#include "kivo/library.hpp"
#include "kivo_app/app/action.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/app/events.hpp"
#include "kivo_app/app/startup.hpp"
#include "kivo_app/store/record_store.hpp"
#include "recording_desktop.hpp"
#include "recording_events.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

/// One launcher installation as a user has it: a home folder of its own (so its own cache,
/// library and pinned roots) and the data directory that start-up chooses there for the
/// registry at `base`. Actions run through the dispatcher with a desktop that records what it
/// would open; `environment()` gives a launcher process the same home and registry.
class Launcher {
  public:
    explicit Launcher(const std::string& base) : base_(base) {}

    Outcome<nlohmann::json> run(const nlohmann::json& action) {
        const auto decoded = app::decode_action(action);
        if (!decoded)
            return std::unexpected(decoded.error());
        auto answer = app::run_action(state_, *decoded, app::Frontend{desktop, events});
        if (!answer)
            return std::unexpected(answer.error());
        return answer->to_json();
    }
    nlohmann::json install(std::string_view project, std::string_view selector, bool pin = false) {
        auto result =
            run({{"op", "install"}, {"project", project}, {"version", selector}, {"pin", pin}});
        EXPECT_TRUE(result.has_value()) << result.error().render();
        return result.value_or(nlohmann::json());
    }
    std::optional<nlohmann::json> stored(std::string_view project) {
        auto store = app::RecordStore::open(data());
        EXPECT_TRUE(store.has_value());
        auto entry = store->get(app::library_kind, project);
        EXPECT_TRUE(entry.has_value());
        return *entry;
    }
    void store(std::string_view project, const nlohmann::json& entry) {
        auto store = app::RecordStore::open(data());
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(store->put(app::library_kind, project, entry).has_value());
    }
    library::Inventory inventory() {
        auto library = library::Library::open(folders(), base_);
        EXPECT_TRUE(library.has_value()) << library.error().display();
        return library ? library->inventory() : library::Inventory();
    }
    [[nodiscard]] std::filesystem::path data() const { return state_.data_directory; }
    [[nodiscard]] const app::State& state() const { return state_; }
    /// The folders start-up found for this home.
    [[nodiscard]] const Folders& folders() const { return state_.folders(); }
    [[nodiscard]] std::filesystem::path library_folder() const {
        return *library::library_directory(folders(), base_);
    }
    /// The settings that give a launcher process this home, data directory and registry.
    [[nodiscard]] std::vector<std::string> environment() const {
        return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                "KIVO_LAUNCHER_REGISTRY=" + base_};
    }

    RecordingDesktop desktop;
    /// Every event the actions sent.
    RecordingEvents events;

  private:
    static app::State start() {
        auto state = app::set_up();
        if (!state)
            throw std::runtime_error("launcher start-up failed: " + state.error().render());
        return std::move(*state);
    }

    std::string base_;
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
    ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").c_str()};
    // The account's own folders stay out of reach: state and cache go under this home.
    ScopedEnv state_env_{"XDG_STATE_HOME", nullptr};
    ScopedEnv cache_env_{"XDG_CACHE_HOME", nullptr};
    ScopedEnv registry_env_{"KIVO_LAUNCHER_REGISTRY", base_.c_str()};
    app::State state_ = start();
};

/// The bytes of the pieces of `version`'s native build that are not pieces of `installed`'s:
/// what an update of `project` from `installed` has to fetch.
inline std::int64_t changed_part_bytes(Launcher& launcher, std::string_view project,
                                       std::string_view installed, std::string_view version) {
    const auto parts = [&](std::string_view which) {
        const auto document =
            launcher.run({{"op", "game"}, {"project", project}, {"version", which}});
        EXPECT_TRUE(document) << document.error().render();
        return document.value_or(nlohmann::json())["native_targets"][target_key]["parts"];
    };
    std::set<std::string> have;
    for (const nlohmann::json& part : parts(installed))
        if (part.contains("digest"))
            have.insert(part["digest"].get<std::string>());
    std::int64_t bytes = 0;
    for (const nlohmann::json& part : parts(version))
        if (part.contains("digest") && have.insert(part["digest"].get<std::string>()).second)
            bytes += part["size"].get<std::int64_t>();
    return bytes;
}

}  // namespace kivo::test
