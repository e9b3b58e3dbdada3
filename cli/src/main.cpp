// kivo: the publisher command. Publishes, validates and manages releases and publisher keys
// from a terminal or CI, with the same core as the launcher's developer console.
#include "commands.hpp"

#include "kivo_app/startup.hpp"

#include <iostream>

int main(int argc, char** argv) {
    using namespace kivo::cli;
    CLI::App app{"kivo: publish games to a Kivo registry", "kivo"};
    app.set_version_flag("--version", "kivo " + std::string(kivo::app::product_version));
    app.require_subcommand(1);

    PublishArguments publishing;
    auto* publish = app.add_subcommand("publish", "upload a release and store its manifest");
    add_publish_options(*publish, publishing);
    publish->footer("The publisher key is KIVO_PUBLISHER_KEY when set, else the one stored by "
                    "'kivo account connect'. Progress goes to stderr; the stored release to "
                    "stdout.");

    PublishArguments validating;
    auto* validate = app.add_subcommand(
        "validate", "check a release as publish would and list what it would upload; "
                    "sends nothing");
    add_publish_options(*validate, validating);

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
                     "grows with every new release key (0 to 4294967295)")
        ->required();
    delegate->add_option("out", keys.out, "delegation file to create (JSON)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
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
    for (auto* which : {root, release, delegate})
        if (which->parsed())
            return run_keys(which->get_name(), keys);
    return 2;
}
