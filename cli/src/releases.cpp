/*
 * Runs the commands that act on published releases: choosing the stable version, managing a
 * rollout and showing download statistics. Each builds a registry client from --registry, makes
 * its request with the keys from publisher_keys() and prints the answer on stdout, while remarks
 * for a person go to stderr. Changes to stable and to rollouts share with_registry for the client,
 * the failures and the printing; analytics does this itself because it may print a table. The key
 * store defined here also serves publication.
 */
#include "commands.hpp"

#include "kivo/checks.hpp"
#include "kivo_client/registry.hpp"
#include "kivo_client/release_management.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::cli {

namespace {

using nlohmann::json;

// KIVO_PUBLISHER_KEY in front of the desktop key store; changes go to the desktop's.
class EnvironmentFirst final : public key_store::KeyStore {
  public:
    // CI reads its key from the environment with no desktop store at all.
    Result<void> ready(key_store::Access access) override {
        // The environment can satisfy reading only. Write access is asked of the desktop store
        // even when the variable is set, because that is where write() and remove() go.
        if (access == key_store::Access::read && from_environment())
            return {};
        return key_store::desktop().ready(access);
    }
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
        // The environment's key is returned for any service and account, so while the variable is
        // set, one key stands for all registries and namespaces. A key written to the desktop
        // store meanwhile is not what a read returns.
        if (const char* key = from_environment())
            return std::string(key);
        return key_store::desktop().read(service, account);
    }
    Result<void> write(std::string_view service, std::string_view account,
                       std::string_view data) override {
        return key_store::desktop().write(service, account, data);
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        return key_store::desktop().remove(service, account);
    }

  private:
    static const char* from_environment() {
        const char* key = std::getenv("KIVO_PUBLISHER_KEY");
        // A variable that is set but empty counts as unset, so the desktop store is used.
        return key != nullptr && key[0] != '\0' ? key : nullptr;
    }
};

// Prints the document on stdout, compact, as the other commands do.
int print(const json& document) {
    std::cout << printed_json(document) << "\n";
    return std::cout.flush() ? 0 : 1;
}

// Runs `work` with the registry that --registry names.
template <typename Work>
int with_registry(const ReleaseArguments& arguments, Work work) {
    // `work` receives the client and returns an Outcome<json>. A bad URL or a failed answer ends
    // in failure(), whose status is returned; a successful answer is printed as JSON.
    const auto registry = client::RegistryClient::from_base_url(arguments.registry);
    if (!registry)
        return failure(registry.error());
    const Outcome<json> answer = work(*registry);
    if (!answer)
        return failure(answer.error());
    return print(*answer);
}

// A share in basis points as a percentage: 3000 is "30%", 1250 is "12.5%".
std::string percentage(const json& basis_points) {
    if (!basis_points.is_number())
        return visible_text(printed_json(basis_points));
    std::ostringstream text;
    // Divided as a double because integer division would turn 1250 into 12. The stream's default
    // format drops trailing zeros, so whole percentages print without a decimal point.
    text << basis_points.get<double>() / 100 << "%";
    return text.str();
}

// One cell of the statistics table: text as it is, any other value as JSON; the registry's
// text, so its controls are escaped.
std::string cell(const json& row, const char* member) {
    // A missing member gives an empty cell, so a row that lacks a column still lines up with the
    // others.
    if (!row.is_object() || !row.contains(member))
        return "";
    const auto& value = row[member];
    return visible_text(value.is_string() ? value.get<std::string>() : printed_json(value));
}

int print_table(const json& statistics) {
    if (!statistics.is_object() || !statistics.contains("rows") || !statistics["rows"].is_array())
        return failure("The registry's statistics have no rows: " + printed_json(statistics));
    const auto& rows = statistics["rows"];
    if (rows.empty()) {
        std::cout << "No native transfers recorded.\n";
        return std::cout.flush() ? 0 : 1;
    }
    const std::vector<std::pair<const char*, const char*>> columns = {
        {"day", "DAY"},
        {"version", "VERSION"},
        {"target", "TARGET"},
        {"bytes", "BYTES SERVED"},
        {"verified", "VERIFIED DOWNLOADS"}};
    // Measured on the output of cell(), which is the escaped text that gets printed; measuring the
    // raw value would misalign rows whose controls were escaped. Starting from the heading's size
    // makes every width at least as large as any text in its column.
    std::vector<std::size_t> widths;
    for (const auto& [member, heading] : columns) {
        std::size_t width = std::string_view(heading).size();
        for (const auto& row : rows)
            width = std::max(width, cell(row, member).size());
        widths.push_back(width);
    }
    // `text_of` maps a column index to its text, so the heading and the rows share one layout.
    const auto line = [&](auto text_of) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto text = text_of(i);
            std::cout << text;
            // Pads to the column width plus a gap of two: "DAY" above cells of 10 bytes is
            // followed by 10 - 3 + 2 = 9 spaces. The subtraction is unsigned and relies on the
            // widths covering each text. The last column gets no trailing spaces.
            if (i + 1 < columns.size())
                std::cout << std::string(widths[i] - text.size() + 2, ' ');
        }
        std::cout << "\n";
    };
    line([&](std::size_t i) { return std::string(columns[i].second); });
    for (const auto& row : rows)
        line([&](std::size_t i) { return cell(row, columns[i].first); });
    return std::cout.flush() ? 0 : 1;
}

// The window confirms a change from the stable version it shows, and says to refresh when
// that moved; `kivo` names the stable version there is and the option that confirms it.
Failure stable_to_confirm(const client::RegistryClient& registry, const ReleaseArguments& arguments,
                          Failure failure) {
    // The conflict is recognised by its kind and its exact rendered text. If that wording changes,
    // or a context is put in front of it, the failure passes through unchanged and the hint about
    // --previous is lost.
    if (failure.kind() != FailureKind::conflict ||
        failure.render() != "Stable changed; refresh and confirm again")
        return failure;
    // This second request only improves the message, so if it fails the original conflict is
    // reported and not the new error.
    const auto history = registry.history(arguments.project);
    if (!history || !history->is_object())
        return failure;
    // A missing "channels" or "stable" member ends up as null, which is read as having no stable
    // version; the advice is then to drop --previous, not to supply it.
    const json stable = history->value("channels", json::object()).value("stable", json());
    if (!stable.is_string())
        return Failure(arguments.project + " has no stable version yet: leave out --previous",
                       FailureKind::conflict);
    const auto& current = stable.get_ref<const std::string&>();
    std::string text = "The stable version of " + arguments.project + " is " + current;
    if (arguments.previous)
        text += ", not " + *arguments.previous;
    return Failure(text + ": to replace it, run again with --previous " + current,
                   FailureKind::conflict);
}

}  // namespace

key_store::KeyStore& publisher_keys() {
    // Created on the first call and kept until the program ends, so the returned reference can be
    // held and all commands share one store.
    static EnvironmentFirst keys;
    return keys;
}

int run_stable(const ReleaseArguments& arguments) {
    return with_registry(arguments, [&](const client::RegistryClient& registry) -> Outcome<json> {
        // arguments.previous is the version the caller believes to be stable, empty when none is
        // expected. A mismatch comes back as a conflict, which stable_to_confirm rewords.
        auto selected = registry.select(arguments.project, arguments.version, arguments.previous,
                                        publisher_keys());
        if (!selected)
            return std::unexpected(
                stable_to_confirm(registry, arguments, std::move(selected.error())));
        auto history = std::move(*selected);
        std::cerr << "Stable of " << arguments.project << " is now " << arguments.version << "\n";
        return history;
    });
}

int run_rollout(const ReleaseArguments& arguments) {
    return with_registry(arguments, [&](const client::RegistryClient& registry) -> Outcome<json> {
        // An empty version means the action takes none, and is passed on as an absent value. On
        // failure KIVO_TRY returns from this lambda, and with_registry reports the error.
        auto document = KIVO_TRY(client::manage_rollout(
            registry, publisher_keys(), arguments.project, arguments.action,
            arguments.version.empty() ? std::nullopt : std::optional(arguments.version),
            arguments.percent));
        // Points into `document`, so it is used only before the document is returned. An answer
        // without a "rollout" member adds no remark, null says that none is running, and an object
        // is summarised with its candidate, share and baseline.
        const json* rollout =
            document.is_object() && document.contains("rollout") ? &document["rollout"] : nullptr;
        if (rollout != nullptr && rollout->is_null())
            std::cerr << "No rollout is running for " << arguments.project << "\n";
        else if (rollout != nullptr && rollout->is_object())
            std::cerr << cell(*rollout, "candidate") << " reaches "
                      << percentage(rollout->value("basis_points", json())) << " of installations; "
                      << "the others keep " << cell(*rollout, "baseline") << "\n";
        return document;
    });
}

int run_analytics(const ReleaseArguments& arguments) {
    const auto registry = client::RegistryClient::from_base_url(arguments.registry);
    if (!registry)
        return failure(registry.error());
    const auto statistics =
        client::project_analytics(*registry, publisher_keys(), arguments.project);
    if (!statistics)
        return failure(statistics.error());
    // --json prints the answer as received, whatever its shape, while the table needs a "rows"
    // array and fails without one.
    return arguments.json ? print(*statistics) : print_table(*statistics);
}

}  // namespace kivo::cli
