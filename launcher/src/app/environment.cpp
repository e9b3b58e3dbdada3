/*
 * Builds a list of NAME=value settings from this process's environment without the
 * secret_variables, replaces settings in such a list, and can drop those variables from the
 * process itself.
 */
#include "kivo_app/app/environment.hpp"

#include <cstdlib>

extern char** environ;

namespace kivo::app {

std::vector<std::string> child_environment() {
    std::vector<std::string> settings;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view setting(*entry);
        // The whole name is compared, so a longer name that merely begins like a secret one is
        // kept.
        const auto name = setting.substr(0, setting.find('='));
        bool secret = false;
        for (const auto variable : secret_variables)
            secret = secret || name == variable;
        if (!secret)
            settings.emplace_back(setting);
    }
    return settings;
}

std::vector<std::string> with_variables(std::vector<std::string> environment,
                                        const std::map<std::string, std::string>& variables) {
    // Old settings go first so that each replaced name occurs once: A=1 with A set to 2 leaves
    // only A=2.
    std::erase_if(environment, [&](const std::string& setting) {
        return variables.contains(setting.substr(0, setting.find('=')));
    });
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    return environment;
}

void forget_secret_variables() {
    for (const auto variable : secret_variables)
        ::unsetenv(std::string(variable).c_str());
}

}  // namespace kivo::app
