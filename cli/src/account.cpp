#include "commands.hpp"

#include "kivo/checks.hpp"
#include "kivo/key_store.hpp"
#include "kivo_client/account.hpp"
#include "kivo_client/registry.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace kivo::cli {

namespace {

// Turns off echo while a secret is typed at a terminal; restores it when dropped.
class HiddenInput {
  public:
    HiddenInput() {
        if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    ~HiddenInput() {
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            std::cerr << "\n";
        }
    }

  private:
    termios saved_{};
    bool active_ = false;
};

// The most bytes of a secret line: a publisher key has 64, and a recovery code comes in an
// account answer of at most 4 KiB.
constexpr std::size_t secret_limit = 4096;

// The secret of connect and recover: the first line of standard input, its line ending
// removed, at most `secret_limit` bytes. Never taken from the command line, where other users
// and shell histories see it, and never shown: a refusal says only how long it may be. Past
// the limit nothing more is read, so endless input cannot hold the command; on a terminal the
// rest of the line is discarded when echo is restored.
Outcome<std::string> read_secret(const std::string& action) {
    const bool connect = action == "connect";
    if (::isatty(STDIN_FILENO) == 1)
        std::cerr << (connect ? "Publisher key: " : "Recovery code: ") << std::flush;
    const HiddenInput hidden;
    std::string secret;
    for (char c; std::cin.get(c) && c != '\n';) {
        if (secret.size() == secret_limit + 1)
            break;
        secret.push_back(c);
    }
    if (secret.ends_with('\r'))
        secret.pop_back();
    if (secret.size() > secret_limit)
        return fail(std::string(connect ? "The publisher key" : "The recovery code") +
                        " on standard input is longer than " + std::to_string(secret_limit) +
                        " bytes",
                    FailureKind::too_large);
    return secret;
}

// The registry acted but the key store did not take its key: the answer goes to stdout as
// on success, with the key that exists nowhere else, and the store's failure ends stderr.
int report_unsaved(nlohmann::json answer, const std::string& unsaved,
                   const std::string& name_space) {
    answer.erase(std::string(client::store_error_member));
    if (answer.contains(std::string(client::unsaved_key_member)))
        std::cerr << "Write down the publisher key below (\"" << client::unsaved_key_member
                  << "\") and store it with 'kivo account connect " << name_space
                  << "' once the key store works.\n";
    if (answer.at("recovery").is_string())
        std::cerr << "Write down the recovery code below; it is shown only this once.\n";
    std::cout << printed_json(answer) << "\n" << std::flush;
    std::cerr << "kivo: " << visible_text(unsaved) << "\n";
    return client::unsaved_exit_status;
}

}  // namespace

int run_account(const AccountArguments& arguments) {
    const auto registry = client::RegistryClient::from_base_url(arguments.registry);
    if (!registry)
        return failure(registry.error());
    std::string secret;
    const bool reads_secret = arguments.action == "connect" || arguments.action == "recover";
    // The namespace is checked before anything is read, as the action itself would.
    if (reads_secret && label_ok(arguments.name_space)) {
        auto read = read_secret(arguments.action);
        if (!read)
            return failure(read.error());
        secret = std::move(*read);
    }
    const auto answer = client::account(*registry, key_store::desktop(), arguments.name_space,
                                        arguments.action, secret);
    if (!answer)
        return failure(answer.error());
    if (const auto unsaved = client::store_failure(*answer))
        return report_unsaved(*answer, *unsaved, arguments.name_space);
    if (arguments.action == "connect")
        std::cerr << "Publisher key of " << arguments.name_space << " stored for "
                  << registry->base_url() << "\n";
    else if (answer->at("recovery").is_string())
        std::cerr << "Write down the recovery code below; it is shown only this once.\n";
    std::cout << printed_json(*answer) << "\n";
    return std::cout.flush() ? 0 : 1;
}

}  // namespace kivo::cli
