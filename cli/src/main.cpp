// kivo: the publisher command. Publishes, validates and manages releases and publisher keys
// from a terminal or CI, with the same core as the launcher's developer console.
#include "commands.hpp"

#include "kivo/version.hpp"

#include <iostream>

namespace {

// The project and --registry options that the release commands share.
void add_project_options(CLI::App& command, kivo::cli::ReleaseArguments& arguments) {
    // CLI11 fills positionals in the order they are added. A command that takes more of them must
    // add its own after this call, so that NAMESPACE/NAME is typed first.
    command.add_option("project", arguments.project, "NAMESPACE/NAME")->required();
    command.add_option("--registry", arguments.registry, "registry base URL")
        ->capture_default_str();
}

}  // namespace

// Builds the whole command tree, parses once, then dispatches on the subcommand that was parsed.
// CLI11 keeps references to the bound variables and writes into them during parse(), so the
// argument structs and the two loose locals must stay in this scope until dispatch is done.
int main(int argc, char** argv) {
    using namespace kivo::cli;
    CLI::App app{"kivo: publish games to a Kivo registry", "kivo"};
    app.set_version_flag("--version", "kivo " + std::string(kivo::version));
    // Exactly one subcommand must be given; none or two end as a usage error. The chain of
    // parsed() tests below relies on this, since at most one of them can be true.
    app.require_subcommand(1);

    PublishArguments publishing;
    auto* publish = app.add_subcommand("publish", "upload a release and store its manifest");
    add_publish_options(*publish, publishing);
    publish->footer(platform_help() +
                    "\n\nThe publisher key is KIVO_PUBLISHER_KEY when set, else the one stored "
                    "by 'kivo account connect'. Progress goes to stderr; the stored release to "
                    "stdout.");

    PublishArguments validating;
    auto* validate = app.add_subcommand(
        "validate", "check a release as publish would, the registry's state of the project "
                    "included, and list what it would upload; uploads nothing");
    add_publish_options(*validate, validating);
    validate->footer(platform_help());

    AccountArguments account;
    auto* account_command = app.add_subcommand(
        "account", "manage the publisher key of a namespace (kept in the desktop key store)");
    account_command
        ->add_option("action", account.action,
                     "connect (key from stdin), signup, rotate, revoke, or recover (recovery "
                     "code from stdin)")
        ->required();
    account_command->add_option("namespace", account.name_space, "the namespace")->required();
    account_command->add_option("--registry", account.registry, "registry base URL")
        ->capture_default_str();

    ReleaseArguments stable;
    auto* stable_command = app.add_subcommand(
        "stable", "make an exact version the stable one, if stable is still --previous");
    add_project_options(*stable_command, stable);
    stable_command->add_option("version", stable.version, "the version to make stable")->required();
    // Bound to a plain string and not to stable.previous, because the string alone cannot tell an
    // omitted option from an empty one; the option's count decides after parsing.
    std::string previous;
    auto* previous_option = stable_command->add_option(
        "--previous", previous, "the stable version now (leave out when there is none)");

    ReleaseArguments rollout;
    auto* rollout_command = app.add_subcommand(
        "rollout", "offer a candidate version to a share of the installations reading stable");
    add_project_options(*rollout_command, rollout);
    rollout_command->require_subcommand(1);
    // Subcommands inherit this setting when they are created, so it must come before the
    // add_subcommand calls below. With it, an option that an action does not know is looked up on
    // `rollout` itself.
    rollout_command->fallthrough();  // --registry may follow the action
    rollout_command->add_subcommand("status", "show the running rollout");
    auto* start = rollout_command->add_subcommand("start", "start a rollout of VERSION");
    start->add_option("version", rollout.version, "the candidate version")->required();
    // Shared by `start` and `set`, of which one at most is parsed.
    int percent = 0;
    // The range is that of the std::uint8_t this is cast to after parsing, so the cast cannot
    // wrap: 300 would otherwise become 44. Values from 101 to 255 pass the parser and reach
    // run_rollout as typed.
    start->add_option("percent", percent, "share of installations, 0 to 100")
        ->required()
        ->check(CLI::Range(0, 255));
    auto* set = rollout_command->add_subcommand("set", "change the share of the candidate");
    set->add_option("percent", percent, "share of installations, 0 to 100")
        ->required()
        ->check(CLI::Range(0, 255));
    rollout_command->add_subcommand("promote", "make the candidate stable and end the rollout");
    rollout_command->add_subcommand("cancel", "end the rollout; stable stays the baseline");
    rollout_command->footer("The publisher key is KIVO_PUBLISHER_KEY when set, else the one "
                            "stored by 'kivo account connect'.");

    ReleaseArguments analytics;
    auto* analytics_command =
        app.add_subcommand("analytics", "show the native downloads of the last 30 days");
    add_project_options(*analytics_command, analytics);
    analytics_command->add_flag("--json", analytics.json, "print the registry's answer as JSON");

    // One struct serves all three actions, each of which binds its own `out` to the same field.
    // That works because require_subcommand(1) lets a single action through.
    KeysArguments keys;
    auto* keys_command =
        app.add_subcommand("keys", "make signing keys and delegations (files never replaced)");
    keys_command->require_subcommand(1);
    auto* root =
        keys_command->add_subcommand("root", "make a root key pair; prints its public key");
    root->add_option("out", keys.out, "private key file to create (PKCS#8 DER, mode 0600)")
        ->required();
    auto* release =
        keys_command->add_subcommand("release", "make a release key pair; prints its public key");
    release->add_option("out", keys.out, "private key file to create (PKCS#8 DER, mode 0600)")
        ->required();
    auto* delegate = keys_command->add_subcommand(
        "delegate", "let a root authorise a release key for one project");
    delegate->add_option("--root", keys.root, "the root's private key file")->required();
    delegate->add_option("--release", keys.release, "the release key file")->required();
    delegate->add_option("--project", keys.project, "NAMESPACE/NAME")->required();
    delegate
        ->add_option("--generation", keys.generation,
                     "grows with every new release key (1 to 4294967295)")
        ->required();
    delegate->add_option("out", keys.out, "delegation file to create (JSON)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports help and version requests by exception too. exit() prints the text that
        // belongs to the exception and returns zero for those two; its various non-zero codes are
        // folded into 2.
        const int status = app.exit(error);
        // Help and version are answers; anything else is a usage error.
        return status == 0 ? 0 : 2;
    }
    if (publish->parsed())
        return run_publish(publishing);
    if (validate->parsed())
        return run_validate(validating);
    if (account_command->parsed())
        return run_account(account);
    if (stable_command->parsed()) {
        // An omitted --previous leaves the optional empty, which says that no stable version is
        // expected to exist. Copying the string regardless would claim an empty version name
        // instead.
        if (previous_option->count() > 0)
            stable.previous = previous;
        return run_stable(stable);
    }
    if (rollout_command->parsed()) {
        // Without arguments get_subcommands() returns the parsed subcommands, not the declared
        // ones. The list cannot be empty here, because `rollout` requires one action.
        rollout.action = rollout_command->get_subcommands().front()->get_name();
        // The other actions take no share, so rollout.percent keeps its initial value for them and
        // the zero in `percent` is not passed on as if it had been typed.
        if (start->parsed() || set->parsed())
            rollout.percent = static_cast<std::uint8_t>(percent);
        return run_rollout(rollout);
    }
    if (analytics_command->parsed())
        return run_analytics(analytics);
    // The subcommand's name is what run_keys branches on: "root" and "release" make a key pair,
    // and any other name takes the delegation path. Renaming one of these subcommands therefore
    // changes what it does.
    for (auto* which : {root, release, delegate})
        if (which->parsed())
            return run_keys(which->get_name(), keys);
    return 2;
}
