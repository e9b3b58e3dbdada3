#include "kivo/digest.hpp"
#include "kivo/http.hpp"
#include "kivo/library.hpp"
#include "kivo_app/action.hpp"
#include "kivo_app/dispatch.hpp"
#include "kivo_app/record_store.hpp"

#include "../support/app_archive.hpp"
#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using nlohmann::json;

constexpr std::string_view drift = "copperleaf/drift-lane";

// One launcher installation: its own home (so its own cache, library and pinned roots) and
// data directory, talking to `base`.
class Launcher {
  public:
    explicit Launcher(std::string base) : state_(home_ / "data", kivo::app::RegistryClient(base)) {}

    kivo::app::Outcome<json> run(const json& action) {
        const auto decoded = kivo::app::decode_action(action);
        if (!decoded)
            return std::unexpected(decoded.error());
        return kivo::app::run_action(state_, *decoded);
    }
    json install(std::string_view project, std::string_view selector, bool pin = false) {
        auto result =
            run({{"op", "install"}, {"project", project}, {"version", selector}, {"pin", pin}});
        EXPECT_TRUE(result.has_value()) << result.error().render();
        return result.value_or(json());
    }
    std::optional<json> stored(std::string_view project) {
        auto store = kivo::app::RecordStore::open(data());
        EXPECT_TRUE(store.has_value());
        auto entry = store->get(kivo::app::library_kind, project);
        EXPECT_TRUE(entry.has_value());
        return *entry;
    }
    void store(std::string_view project, const json& entry) {
        auto store = kivo::app::RecordStore::open(data());
        ASSERT_TRUE(store.has_value());
        ASSERT_TRUE(store->put(kivo::app::library_kind, project, entry).has_value());
    }
    kivo::library::Inventory inventory() {
        auto library = kivo::library::Library::open(state_.registry.base_url());
        EXPECT_TRUE(library.has_value());
        return library->inventory();
    }
    [[nodiscard]] fs::path data() const { return state_.data_directory; }

  private:
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
    kivo::app::State state_;
};

#ifdef KIVO_DEVREGISTRY
// The seeded development registry as a child process, shared by every test of the suite: its
// data and signing keys live in a directory of its own.
class SeededRegistry {
  public:
    SeededRegistry() {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        const std::string data = (dir_ / "data").string();
        const std::string keys = (dir_ / "keys").string();
        const char* argv[] = {KIVO_DEVREGISTRY, "--port",        "0",          "--seed", "--data",
                              data.c_str(),     "--sample-keys", keys.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int spawned = posix_spawn(&pid_, KIVO_DEVREGISTRY, &actions, nullptr,
                                        const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0)
            throw std::runtime_error("cannot start the development registry");
        // The first line of its output is its base URL, printed once it accepts connections.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            base_ += c;
        ::close(fds[0]);
    }
    SeededRegistry(const SeededRegistry&) = delete;
    SeededRegistry& operator=(const SeededRegistry&) = delete;
    ~SeededRegistry() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    [[nodiscard]] const std::string& base() const noexcept { return base_; }

    /// The bytes served and the verified transfers of one version of drift-lane so far, as
    /// its publisher's statistics count them.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> transfers(std::string_view version) const {
        std::ifstream keys(dir_ / "data" / "seed-publishers.json");
        const auto token = json::parse(keys)["copperleaf"].get<std::string>();
        kivo::http::Request request;
        request.url = base_ + "/v2/copperleaf/drift-lane/analytics";
        request.headers.emplace_back("Authorization", "Bearer " + token);
        const auto answer = kivo::http::Agent().send(request);
        EXPECT_TRUE(answer.has_value()) << answer.error().display();
        std::pair<std::int64_t, std::int64_t> total{0, 0};
        const json statistics = json::parse(answer->body);
        for (const auto& row : statistics["rows"])
            if (row["version"].get<std::string>() == version) {
                total.first += row["bytes"].get<std::int64_t>();
                total.second += row["verified"].get<std::int64_t>();
            }
        return total;
    }

  private:
    TempDir dir_;
    pid_t pid_ = 0;
    std::string base_;
};

class InstallFromSeededRegistry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registry = std::make_unique<SeededRegistry>(); }
    static void TearDownTestSuite() { registry.reset(); }

    static inline std::unique_ptr<SeededRegistry> registry;
    Launcher launcher{registry->base()};
};

TEST_F(InstallFromSeededRegistry, StableThenBetaRecordTheirChannelsAndAnExactVersionIsStable) {
    const json stable = launcher.install(drift, "stable");
    EXPECT_EQ(stable["project"], drift);
    EXPECT_EQ(stable["version"], "1.0.0");
    EXPECT_EQ(stable["channel"], "stable");
    EXPECT_EQ(stable["pinned"], false);
    EXPECT_EQ(stable["shared"], true);
    EXPECT_EQ(stable["metadata"]["title"], "Drift Lane");
    // The contains check has to come first: operator[] on a const json requires the key to exist.
    // It also tells a member stored as null from one that is left out.
    EXPECT_TRUE(stable.contains("web") && stable["web"].is_null());
    EXPECT_EQ(stable["digest"].get<std::string>().size(), 64u);
    EXPECT_TRUE(stable["size"].is_number_unsigned());
    ASSERT_TRUE(stable["path"].is_string());
    const fs::path bundle = stable["path"].get<std::string>();
    EXPECT_EQ(bundle.filename(), "DriftLane.app");
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/drift-lane"));
    // The ten are the members checked above: project, version, channel, pinned, shared, metadata,
    // web, digest, size and path. An extra member in the entry fails here and prints the whole
    // object.
    EXPECT_EQ(stable.size(), 10u) << stable.dump();
    EXPECT_EQ(launcher.stored(drift), stable);

    const json beta = launcher.install(drift, "beta");
    EXPECT_EQ(beta["version"], "1.1.0");
    EXPECT_EQ(beta["channel"], "beta");
    EXPECT_NE(beta["digest"], stable["digest"]);
    EXPECT_EQ(launcher.stored(drift), beta);
    const auto inventory = launcher.inventory();
    // Installing the beta adds a version beside the stable one instead of replacing it; only the
    // active mark moves. Inventory keys have the form project@version.
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_FALSE(inventory.at("copperleaf/drift-lane@1.0.0").active);
    EXPECT_TRUE(inventory.at("copperleaf/drift-lane@1.1.0").active);
    EXPECT_EQ(inventory.at("copperleaf/drift-lane@1.1.0").channel, "beta");

    // The request names no channel and the beta is active at this point, yet the result is
    // recorded as stable.
    const json exact = launcher.install(drift, "1.0.0");
    EXPECT_EQ(exact["version"], "1.0.0");
    EXPECT_EQ(exact["channel"], "stable");
    EXPECT_EQ(exact["path"], stable["path"]) << "the same content shares its installation";
}

TEST_F(InstallFromSeededRegistry, AnUpdateFetchesOnlyTheChangedPartsAndIsCountedVerified) {
    launcher.install(drift, "stable");
    // The first number of the pair is compared with byte sizes and the second counts receipts.
    // Both are read before and after because other tests in the suite also install 1.1.0 from this
    // shared registry.
    const auto before = registry->transfers("1.1.0");
    const json update = launcher.install(drift, "beta");
    const auto after = registry->transfers("1.1.0");
    const auto fetched = after.first - before.first;
    EXPECT_GT(fetched, 0);
    // Half the size is a loose bound. The longer player test below compares the same counter with
    // the exact sum of the changed parts.
    EXPECT_LT(fetched, update["size"].get<std::int64_t>() / 2)
        << "unchanged parts came from the cache";
    EXPECT_EQ(after.second - before.second, 1) << "one receipt for the transfer";
}

TEST_F(InstallFromSeededRegistry, ANewerVersionInstalledBesideAPinnedOneAnswersWithThePinnedOne) {
    const json pinned = launcher.install(drift, "1.0.0", true);
    EXPECT_EQ(pinned["pinned"], true);

    const json answer = launcher.install(drift, "1.1.0");
    // The whole object is compared, so this also proves that size, metadata and web are absent,
    // unlike in the ten-member answer of an ordinary install. Path and digest are those of the
    // pinned 1.0.0, although 1.1.0 was asked for.
    EXPECT_EQ(answer, (json{{"project", drift},
                            {"version", "1.0.0"},
                            {"path", pinned["path"]},
                            {"digest", pinned["digest"]},
                            {"pinned", true},
                            {"channel", "stable"},
                            {"shared", true}}));
    EXPECT_EQ(launcher.stored(drift), pinned);
    // The newer version was installed all the same: at() throws for a missing key, so the last
    // check needs 1.1.0 to be present but inactive.
    const auto inventory = launcher.inventory();
    EXPECT_TRUE(inventory.at("copperleaf/drift-lane@1.0.0").active);
    EXPECT_FALSE(inventory.at("copperleaf/drift-lane@1.1.0").active);
}

TEST_F(InstallFromSeededRegistry, ReplacingAnOlderLayoutEntryDeletesItsFolderUnlessStillNamed) {
    const std::string old_digest(64, 'c');
    const fs::path folder = launcher.data() / "installs" / old_digest;
    fs::create_directories(folder / "Drift.app/Contents");
    // An older entry keeps its app under the data directory's "installs" and has no "shared"
    // member, which sets it apart from the entries that install writes now.
    const json older{{"project", drift},
                     {"version", "0.9.0"},
                     {"path", (folder / "Drift.app").string()},
                     {"digest", old_digest}};

    // Another entry naming the same folder keeps it.
    launcher.store(drift, older);
    // The copy differs only in its project, so both entries name the same folder through the same
    // path and digest.
    json other = older;
    other["project"] = "copperleaf/other";
    launcher.store("copperleaf/other", other);
    launcher.install(drift, "stable");
    EXPECT_TRUE(fs::exists(folder));

    // Once nothing names it, it goes.
    launcher.store(drift, older);
    // The older entry has to be written back first, because the install above replaced it. With
    // the second project's entry removed as well, the next install replaces the last one that
    // names the folder.
    auto store = kivo::app::RecordStore::open(launcher.data());
    ASSERT_TRUE(store->remove(kivo::app::library_kind, "copperleaf/other").has_value());
    launcher.install(drift, "stable");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ((*launcher.stored(drift))["version"], "1.0.0");
}

TEST_F(InstallFromSeededRegistry, FailuresOfTheStepsPassThroughUnchanged) {
    const auto web_only = launcher.run({{"op", "install"},
                                        {"project", "fernhill/kestrel"},
                                        {"version", "stable"},
                                        {"pin", false}});
    ASSERT_FALSE(web_only.has_value());
    EXPECT_EQ(web_only.error().render(), "No native release");
    EXPECT_FALSE(launcher.stored("fernhill/kestrel"));
}

#endif

// A registry of one unsigned native release whose document carries neither "metadata" nor
// "web".
TEST(Install, AReleaseWithoutMetadataOrWebStoresBothAsNull) {
    const auto tar = kivo::test::game_bundle().finish();
    const auto packed = kivo::test::gzip(tar);
    const std::string archive(packed.begin(), packed.end());
    const std::string digest = kivo::digest(archive);
    kivo::test::LoopbackServer server;
    server.server.Get("/v2/plain/game/release/stable", [&](const auto&, auto& response) {
        const json document{{"project", "plain/game"},
                            {"version", "2.0.0"},
                            {"native_targets",
                             {{"macos-aarch64", {{"digest", digest}, {"size", archive.size()}}}}}};
        response.set_content(document.dump(), "application/json");
    });
    server.server.Get("/v2/plain/game/signing", [](const auto&, auto& response) {
        response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
    });
    server.server.Get("/v1/plain/game/artifact/2.0.0", [&](const auto&, auto& response) {
        response.set_content(archive, "application/octet-stream");
    });
    server.server.Post("/v2/plain/game/receipt", [](const auto&, auto& response) {
        response.set_content("{}", "application/json");
    });
    server.start();

    Launcher launcher(server.base());
    const json entry = launcher.install("plain/game", "stable");
    EXPECT_TRUE(entry.contains("metadata") && entry["metadata"].is_null()) << entry.dump();
    EXPECT_TRUE(entry.contains("web") && entry["web"].is_null()) << entry.dump();
    EXPECT_EQ(entry["digest"], digest);
    EXPECT_EQ(entry["size"], archive.size());
    EXPECT_EQ(launcher.stored("plain/game"), entry);
}

}  // namespace
