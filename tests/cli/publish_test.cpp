// `kivo publish` against a registry stand-in: what the command checked is what it publishes.
#include "../support/app_archive.hpp"
#include "../support/command.hpp"
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"
#include "../support/upload_server.hpp"
#include "kivo/checks.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// The kernel's count of the package's opens: each command reads the package once, checking,
// cutting, hashing and signing it in that one read, and sends what it read.
TEST(PublishCommand, EachPackageIsReadOnce) {
    for (const std::string command : {"validate", "publish"})
        for (const bool incremental : {false, true}) {
            const kivo::test::TempDir dir;
            const auto package = dir / "game.tar.gz";
            kivo::test::write_bytes(package, kivo::test::gzip(kivo::test::game_package().finish()));
            // A package written this recently is read once more before it is sent, since its
            // times could not tell a change apart yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            // With the closes watched too, no two events in a row are alike, which the kernel
            // would merge into one.
            ASSERT_GE(::inotify_add_watch(watch, package.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
            kivo::test::UploadServer server;
            const auto run =
                kivo::test::run_command("KIVO_PUBLISHER_KEY=" + std::string(64, 'a') + " " +
                                        KIVO_CLI + " " + command + " --registry " + server.base() +
                                        " --project ns/game --version 1.0.0 --native-target " +
                                        std::string(kivo::target_key) + "=" + package.string() +
                                        (incremental ? " --incremental" : ""));
            const auto what = command + (incremental ? " incremental" : "");
            // The stand-in answers the read-back of a publication with 404, after the release.
            const auto seen = server.seen();
            if (command == "validate")
                EXPECT_EQ(run.status, 0) << what << "\n" << run.output;
            else
                EXPECT_TRUE(!seen.empty() && seen.back().target == "/v2/ns/game/release/1.0.0")
                    << what << "\n"
                    << run.output;
            int opens = 0;
            alignas(inotify_event) char events[4096];
            for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    opens += (event->mask & IN_OPEN) != 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            ::close(watch);
            EXPECT_EQ(opens, 1) << what;
        }
}

}  // namespace
