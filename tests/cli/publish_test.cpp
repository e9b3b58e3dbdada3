// `kivo publish` against a registry stand-in: what the command checked is what it publishes.
#include "../support/app_archive.hpp"
#include "../support/command.hpp"
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"
#include "../support/upload_server.hpp"
#include "kivo/checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The stand-in takes the web file first; meanwhile the package is cut short, as a build still
// writing it leaves it. Either way of sending a package reads it again after its check.
TEST(PublishCommand, APackageCutShortAfterItsCheckIsNeverPublished) {
    for (const std::string& package_option :
         {"--native-target " + std::string(kivo::target_key) + "=", std::string("--file ")})
        for (const bool incremental : {false, true}) {
            const kivo::test::TempDir dir;
            kivo::test::write_text(dir / "web/index.html", "<canvas>");
            const auto package = dir / "game.tar.gz";
            kivo::test::write_bytes(package, kivo::test::gzip(kivo::test::game_package().finish()));
            kivo::test::UploadServer server;
            bool cut = false;
            server.before_answer([&](const std::string&) {
                if (!std::exchange(cut, true))
                    fs::resize_file(package, fs::file_size(package) / 2);
            });
            const auto run = kivo::test::run_command(
                "KIVO_PUBLISHER_KEY=" + std::string(64, 'a') + " " + KIVO_CLI +
                " publish --registry " + server.base() +
                " --project ns/game --version 1.0.0 --web-dir " + (dir / "web").string() + " " +
                package_option + package.string() + (incremental ? " --incremental" : ""));
            const auto what = package_option + (incremental ? " incremental" : "");
            EXPECT_EQ(run.status, 6) << what << "\n" << run.output;
            EXPECT_TRUE(run.output.ends_with("kivo: The package " + package.string() +
                                             " changed after it was checked: publish again "
                                             "once it is written\n"))
                << what << "\n"
                << run.output;
            EXPECT_TRUE(cut) << what;
            const auto seen = server.seen();
            EXPECT_EQ(seen.size(), 1u) << what << ": the web file only, no manifest";
            for (const auto& request : seen)
                EXPECT_TRUE(request.target.starts_with("/v2/ns/game/blob/")) << request.target;
        }
}

}  // namespace
