// Publisher accounts on a bad day: a key store that is locked, missing, or that fails after
// the registry has acted, with the real development registry and real gnome-keyrings. The
// suite runs in an unlocked keyring (with_keyring.sh); launcher and kivo processes get
// keyrings of their own, locked or absent, through the same script.

#include "../support/http_server.hpp"
#include "../support/process.hpp"
#include "../support/seeded_registry.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/key_store.hpp"
#include "kivo_client/account.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(KIVO_DEVREGISTRY) && defined(KIVO_LAUNCHER) && defined(KIVO_CLI) &&                    \
    defined(KIVO_WITH_KEYRING)

namespace {

namespace fs = std::filesystem;
namespace key_store = kivo::key_store;
using kivo::test::Child;
using kivo::test::TempDir;
using nlohmann::json;

std::string outcome(const auto& result) {
    return result ? std::string("(success)") : result.error().render();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The last line of `text`, without its line ending.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// The desktop's key store, except that it cannot write: the store that works when the action
// checks it and fails once the registry has answered.
class FailingWrites final : public key_store::KeyStore {
  public:
    kivo::Result<void> ready(key_store::Access access) override {
        return key_store::desktop().ready(access);
    }
    kivo::Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) override {
        return key_store::desktop().read(service, account);
    }
    kivo::Result<void> write(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(kivo::Error::io(0, "Injected store failure"));
    }
    kivo::Result<void> remove(std::string_view, std::string_view) override {
        return std::unexpected(kivo::Error::io(0, "Injected store failure"));
    }
};

// A finished front end process: its exit status and what it wrote.
struct Finished {
    int status = -1;
    std::string out, err;
};

class AccountBadDay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registry = std::make_unique<kivo::test::SeededRegistry>(KIVO_DEVREGISTRY);
    }
    static void TearDownTestSuite() { registry.reset(); }

    // The account action in this process, on the suite's unlocked keyring or on `keys`.
    kivo::Outcome<json> account(const std::string& name_space, const std::string& action,
                                const std::string& secret = "",
                                key_store::KeyStore& keys = key_store::desktop(),
                                const std::string& base = "") {
        const kivo::client::RegistryClient client(base.empty() ? registry->base() : base);
        return kivo::client::account(client, keys, name_space, action, secret);
    }
    json succeeds(const std::string& name_space, const std::string& action,
                  const std::string& secret = "") {
        const auto answer = account(name_space, action, secret);
        EXPECT_TRUE(answer) << action << " " << name_space << ": " << outcome(answer);
        return answer.value_or(json());
    }
    // True when the registry takes `key` for `name_space` (any answer but 401 and 403).
    bool authorised(const std::string& name_space, const std::string& key) {
        httplib::Client client(registry->base());
        const auto answer = client.Get("/v2/" + name_space + "/game/analytics",
                                       {{"Authorization", "Bearer " + key}});
        return answer && answer->status != 401 && answer->status != 403;
    }

    // Runs `command` in a key store of its own: "unlocked", "locked", "no-keyring" or "absent"
    // (a real gnome-keyring through with_keyring.sh), or "no bus" (no session bus at all), with
    // `input` on standard input and the launcher's home and registry. The session's bus
    // address is left in `bus` for the test to reach that keyring.
    Finished run(const std::string& store, std::vector<std::string> command,
                 const std::string& input = "", const std::string& base = "") {
        const auto at = dir / ("run" + std::to_string(++runs));
        std::ofstream(at.string() + ".in") << input;
        // The program's own output only: the daemons of the session write to the wrapper's.
        std::vector<std::string> argv = {"sh", "-c",
                                         "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0.bus\"; "
                                         "exec \"$@\" <\"$0.in\" >\"$0.stdout\" 2>\"$0.stderr\"",
                                         at.string()};
        argv.insert(argv.end(), command.begin(), command.end());
        std::vector<std::string> environment = {
            "HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
            "KIVO_LAUNCHER_REGISTRY=" + (base.empty() ? registry->base() : base)};
        if (store == "no bus")
            environment.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                     (dir / "no-bus").string());
        else if (store == "locked" || store == "no-keyring" || store == "absent")
            argv.insert(argv.begin(), {KIVO_WITH_KEYRING, "--" + store});
        else
            argv.insert(argv.begin(), KIVO_WITH_KEYRING);
        Child child(argv, environment, at);
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status)) << status << ": " << child.errors();
        bus = read_file(at.string() + ".bus");
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(at.string() + ".stdout"),
                read_file(at.string() + ".stderr")};
    }
    Finished headless(const std::string& store, const json& action, const std::string& base = "") {
        return run(store, {KIVO_LAUNCHER, "action", "-"}, action.dump(), base);
    }
    Finished kivo(const std::string& store, std::vector<std::string> arguments,
                  const std::string& input = "", const std::string& base = "") {
        arguments.insert(arguments.begin(), KIVO_CLI);
        arguments.insert(arguments.end(), {"--registry", base.empty() ? registry->base() : base});
        return run(store, arguments, input, base);
    }
    static json account_action(const std::string& name_space, const std::string& action,
                               const std::string& secret = "") {
        return {
            {"op", "account"}, {"namespace", name_space}, {"action", action}, {"secret", secret}};
    }

    static inline std::unique_ptr<kivo::test::SeededRegistry> registry;
    TempDir dir;
    int runs = 0;
    std::string bus;
};

TEST_F(AccountBadDay, AStoreThatFailsAfterTheRegistryActedHandsBackTheKeyAndTheCode) {
    FailingWrites failing;
    const auto signed_up = account("unsaved", "signup", "", failing);
    ASSERT_TRUE(signed_up) << outcome(signed_up);
    EXPECT_EQ(signed_up->value("store_error", ""),
              "The publisher key could not be stored: Injected store failure");
    const auto key = signed_up->value("unsaved_key", "");
    const auto code = signed_up->value("recovery", "");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(code.size(), 64u);
    EXPECT_EQ(kivo::client::store_failure(*signed_up),
              "The publisher key could not be stored: Injected store failure");
    EXPECT_TRUE(authorised("unsaved", key)) << "the key handed back is the namespace's key";
    EXPECT_EQ(outcome(account("unsaved", "signup")),
              "The namespace unsaved is already claimed: choose another one, or connect its key "
              "or recover it if it is yours (http status: 409: Namespace already claimed)");

    // Connected later, the key works as if the signup had stored it.
    EXPECT_EQ(succeeds("unsaved", "connect", key), json::object());
    EXPECT_EQ(succeeds("unsaved", "rotate"), (json{{"recovery", nullptr}}));
    EXPECT_FALSE(authorised("unsaved", key));

    // A rotation, a recovery and a revocation whose store fails lose nothing either.
    const auto rotated = account("unsaved", "rotate", "", failing);
    ASSERT_TRUE(rotated) << outcome(rotated);
    EXPECT_EQ(rotated->value("store_error", ""),
              "The publisher key could not be stored: Injected store failure");
    EXPECT_TRUE((*rotated)["recovery"].is_null());
    EXPECT_TRUE(authorised("unsaved", rotated->value("unsaved_key", "")));

    const auto recovered = account("unsaved", "recover", code, failing);
    ASSERT_TRUE(recovered) << outcome(recovered);
    const auto new_code = recovered->value("recovery", "");
    EXPECT_EQ(new_code.size(), 64u);
    EXPECT_NE(new_code, code);
    EXPECT_TRUE(authorised("unsaved", recovered->value("unsaved_key", "")));
    EXPECT_EQ(outcome(account("unsaved", "recover", code)),
              "The registry refused the recovery code for unsaved: check the code; each code "
              "works once, and a recovery replaces it (http status: 403: Invalid recovery code "
              "for unsaved)")
        << "the code was spent";
    EXPECT_TRUE(succeeds("unsaved", "recover", new_code)["recovery"].is_string())
        << "the code handed back is the namespace's code";

    const auto revoked = account("unsaved", "revoke", "", failing);
    ASSERT_TRUE(revoked) << outcome(revoked);
    EXPECT_EQ(*revoked, (json{{"recovery", nullptr},
                              {"store_error", "The revoked key could not be removed from the key "
                                              "store: Injected store failure"}}));
}

TEST_F(AccountBadDay, ALockedOrMissingKeyStoreStopsEveryActionBeforeTheRegistryActs) {
    // A namespace with a recovery code, and a key of the suite's keyring.
    const auto code = succeeds("recoverable", "signup")["recovery"].get<std::string>();
    const std::string key(64, 'c');
    struct Case {
        std::string store, message;
    };
    const std::vector<Case> cases = {
        {"locked", "The key store is locked: unlock it and try again"},
        {"no-keyring", "The key store has no default keyring: create one and try again"},
        {"absent", "No key store is running (Secret Service): The name org.freedesktop.secrets "
                   "was not provided by any .service files"},
        {"no bus", "No key store is running (Secret Service): Could not connect: No such file "
                   "or directory"},
    };
    int count = 0;
    for (const auto& [store, message] : cases) {
        SCOPED_TRACE(store);
        const auto name_space = "closed-" + std::to_string(++count);
        for (const json& action :
             {account_action(name_space, "signup"), account_action(name_space, "connect", key),
              account_action(name_space, "rotate"), account_action(name_space, "revoke"),
              account_action("recoverable", "recover", code),
              json{{"op", "analytics"}, {"project", name_space + "/game"}},
              json{{"op", "rollout"},
                   {"project", name_space + "/game"},
                   {"action", "status"},
                   {"version", nullptr},
                   {"percent", nullptr}}}) {
            const auto ran = headless(store, action);
            EXPECT_EQ(ran.status, 1) << action.dump();
            EXPECT_EQ(last_line(ran.err), message) << action.dump();
            // On standard output only the failure, with its kind.
            EXPECT_EQ(json::parse(ran.out),
                      json({{"kind", "key_store_unavailable"}, {"message", message}}))
                << ran.out;
        }
        const auto ran = kivo(store, {"account", "signup", name_space});
        EXPECT_EQ(ran.status, 9) << "the status of key_store_unavailable";
        EXPECT_EQ(last_line(ran.err), "kivo: " + message);
        // Nothing happened on the registry: the namespace is still free.
        EXPECT_TRUE(succeeds(name_space, "signup")["recovery"].is_string());
    }
    // Nor was the recovery code spent.
    EXPECT_TRUE(succeeds("recoverable", "recover", code)["recovery"].is_string());

    // A key in the environment needs no key store to be read; storing one still does.
    const auto with_key = [&](const std::string& store, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"env", "KIVO_PUBLISHER_KEY=" + std::string(64, 'a'), KIVO_CLI});
        arguments.insert(arguments.end(), {"--registry", registry->base()});
        return run(store, arguments);
    };
    EXPECT_EQ(last_line(with_key("no bus", {"analytics", "closed-1/game"}).err),
              "kivo: The registry refused the publisher key for closed-1: it was revoked or "
              "rotated, or it is another namespace's; connect the current key, or recover the "
              "namespace with its recovery code (http status: 403: This key does not authorise "
              "the namespace closed-1)");
    EXPECT_EQ(last_line(with_key("locked", {"account", "signup", "closed-9"}).err),
              "kivo: The key store is locked: unlock it and try again");
}

// A registry in front of the development registry that locks the key store of the process
// asking (the session at `bus`) while it acts, and notes whether any process on the machine
// shows `secret` in its arguments meanwhile.
struct LockingRegistry {
    LockingRegistry(std::string registry, fs::path address_file)
        : upstream(std::move(registry)), bus_file(std::move(address_file)) {
        loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            secret_in_arguments = secret_in_arguments || in_any_arguments(secret);
            std::ifstream address(this->bus_file);
            std::string bus;
            std::getline(address, bus);
            Child lock({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                        "--object-path", "/org/freedesktop/secrets", "--method",
                        "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"},
                       {"DBUS_SESSION_BUS_ADDRESS=" + bus}, this->bus_file.string() + ".lock");
            locked = lock.wait() == 0;
            httplib::Client client(this->upstream);
            httplib::Headers headers;
            if (req.has_header("Authorization"))
                headers.emplace("Authorization", req.get_header_value("Authorization"));
            const auto answer = client.Post(req.path, headers, "", "text/plain");
            res.status = answer ? answer->status : 502;
            res.set_content(answer ? answer->body : "", "application/json");
        });
        loopback.start();
    }
    static bool in_any_arguments(const std::string& text) {
        if (text.empty())
            return false;
        std::error_code error;
        // Processes come and go while the folder is listed; those gone have no arguments.
        for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
             entry.increment(error)) {
            std::ifstream in(entry->path() / "cmdline");
            std::stringstream arguments;
            arguments << in.rdbuf();
            if (arguments.str().find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string upstream;
    fs::path bus_file;
    std::string secret;
    bool locked = false;
    bool secret_in_arguments = false;
    kivo::test::LoopbackServer loopback;
};

TEST_F(AccountBadDay, AKeyStoreLockedWhileTheRegistryActsLeavesTheKeyWithTheUser) {
    // The runs' bus addresses land in files named after the run; the next run is known.
    const auto next_bus = [&] { return dir / ("run" + std::to_string(runs + 1) + ".bus"); };
    const auto stored_nowhere = "The publisher key could not be stored: Cannot create an item in "
                                "a locked collection";

    // The headless front end: the answer on stdout, the failure last on stderr, status 3.
    LockingRegistry first(registry->base(), next_bus());
    auto ran = headless("unlocked", account_action("late-lock", "signup"), first.loopback.base());
    EXPECT_TRUE(first.locked);
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(last_line(ran.err), stored_nowhere) << ran.err;
    const auto answer = json::parse(ran.out);
    EXPECT_EQ(answer.value("store_error", ""), stored_nowhere);
    const auto key = answer.value("unsaved_key", "");
    const auto code = answer.value("recovery", "");
    EXPECT_TRUE(authorised("late-lock", key));
    EXPECT_EQ(code.size(), 64u);

    // Recovering reads the code from standard input: no process shows it in its arguments.
    LockingRegistry second(registry->base(), next_bus());
    second.secret = code;
    ran =
        headless("unlocked", account_action("late-lock", "recover", code), second.loopback.base());
    EXPECT_TRUE(second.locked);
    EXPECT_FALSE(second.secret_in_arguments);
    EXPECT_EQ(ran.status, 3) << ran.err;
    const auto recovered = json::parse(ran.out);
    EXPECT_TRUE(authorised("late-lock", recovered.value("unsaved_key", "")));
    EXPECT_NE(recovered.value("recovery", ""), code);

    // kivo prints what it prints on success, with the key, and the failure last.
    LockingRegistry third(registry->base(), next_bus());
    ran = kivo("unlocked", {"account", "signup", "late-kivo"}, "", third.loopback.base());
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(last_line(ran.err), std::string("kivo: ") + stored_nowhere);
    const auto printed = json::parse(ran.out);
    ASSERT_EQ(printed.size(), 2u) << ran.out;
    EXPECT_EQ(printed["recovery"].get<std::string>().size(), 64u);
    EXPECT_TRUE(authorised("late-kivo", printed["unsaved_key"]));
    EXPECT_NE(ran.err.find("kivo account connect late-kivo"), std::string::npos) << ran.err;

    // Connected later, in a store that works, the key is the namespace's key.
    EXPECT_EQ(succeeds("late-kivo", "connect", printed["unsaved_key"]), json::object());
    EXPECT_EQ(succeeds("late-kivo", "rotate"), (json{{"recovery", nullptr}}));
}

}  // namespace

#endif
