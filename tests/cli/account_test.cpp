// `kivo account` reading its secret: one line of standard input, bounded, never shown.
#include "../support/command.hpp"
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AccountCommand, ASecretLinePastFourKiBIsRefusedWithoutBeingShown) {
    const kivo::test::TempDir dir;
    kivo::test::write_text(dir / "long", std::string(4097, 'Z') + "\n");
    kivo::test::write_text(dir / "at-limit", std::string(4096, 'Y') + "\r\n");
    const struct {
        std::string action, input;
        int status;
        std::string says;
    } cases[] = {
        {"connect", (dir / "long").string(), 10,
         "The publisher key on standard input is longer than 4096 bytes"},
        // Endless input without a line ending is not read to its end.
        {"recover", "/dev/zero", 10,
         "The recovery code on standard input is longer than 4096 bytes"},
        // At the limit the line is read, and is then a key of the wrong form.
        {"connect", (dir / "at-limit").string(), 4, "Invalid publisher key"},
    };
    for (const auto& c : cases) {
        const auto run =
            kivo::test::run_command(std::string(KIVO_CLI) + " account " + c.action +
                                        " ns --registry http://127.0.0.1:1 < " + c.input,
                                    20);
        EXPECT_EQ(run.status, c.status) << c.input << "\n" << run.output;
        EXPECT_EQ(run.output, "kivo: " + c.says + "\n") << c.input;
    }
}

}  // namespace
