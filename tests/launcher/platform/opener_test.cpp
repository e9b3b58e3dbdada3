#include "../../support/temp_dir.hpp"
#include "kivo_app/platform/opener.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;

// A bundle whose executable, `name`, writes to `marker` one line each: its working
// directory, its session id, its parent process id and what its standard input, output and
// error are. The marker appears whole (written aside, then renamed).
fs::path make_bundle(const TempDir& dir, const std::string& plist_name, const std::string& name,
                     const fs::path& marker) {
    const fs::path bundle = dir / "Game.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist><dict>\n  <key>CFBundleExecutable</key>\n  <string>"
        << plist_name << "</string>\n</dict></plist>";
    std::ofstream(bundle / "Contents/MacOS" / name)
        << "#!/bin/sh\n"
        << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
        << "{ pwd -P; cut -d' ' -f6 /proc/$$/stat; cut -d' ' -f4 /proc/$$/stat\n"
        << "  echo \"$fds\"; } > '" << marker.string() << ".part'\n"
        << "mv '" << marker.string() << ".part' '" << marker.string() << "'\n";
    fs::permissions(bundle / "Contents/MacOS" / name, fs::perms(0755));
    return bundle;
}

bool appears(const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
}

TEST(Opener, StartsTheBundleExecutableDetached) {
    TempDir dir;
    const auto bundle = make_bundle(dir, "drift", "drift", dir / "ran");
    EXPECT_EQ(*kivo::app::platform::bundle_executable(bundle), bundle / "Contents/MacOS/drift");
    EXPECT_EQ(*kivo::app::platform::open_bundle(bundle), 0);
    ASSERT_TRUE(appears(dir / "ran"));

    std::ifstream marker(dir / "ran");
    std::string directory, session, parent, in, out, err;
    std::getline(marker, directory);
    marker >> session >> parent >> in >> out >> err;
    // It runs in the bundle's MacOS folder, in a session of its own, as nobody's child of
    // ours, with no access to our terminal or pipes.
    EXPECT_EQ(fs::path(directory), fs::canonical(bundle / "Contents/MacOS"));
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_NE(parent, std::to_string(::getpid()));
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
}

TEST(Opener, FallsBackToTheOnlyExecutableAndRefusesEscapes) {
    TempDir dir;
    // The property list names a path outside Contents/MacOS: never followed.
    const auto bundle = make_bundle(dir, "../../../evil", "game", dir / "ran");
    EXPECT_EQ(*kivo::app::platform::bundle_executable(bundle), bundle / "Contents/MacOS/game");
    fs::permissions(bundle / "Contents/MacOS/game", fs::perms(0644));
    EXPECT_EQ(kivo::app::platform::bundle_executable(bundle).error().display(),
              "Missing executable inside Contents/MacOS");
    EXPECT_EQ(*kivo::app::platform::open_bundle(bundle), 1);
    EXPECT_EQ(*kivo::app::platform::open_bundle(dir / "Missing.app"), 1);
}

TEST(Opener, TheGameGetsNoSecretAndStartsWithDefaultSignalHandling) {
    TempDir dir;
    const fs::path bundle = dir / "Game.app";
    fs::create_directories(bundle / "Contents/MacOS");
    const fs::path marker = dir / "ran";
    std::ofstream(bundle / "Contents/MacOS/game")
        << "#!/bin/sh\n"
        // The shell reads its own status with builtins only: while it waits for a child it
        // blocks signals itself, which says nothing about how it was started.
        << "{ while IFS= read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; "
        << "done < /proc/$$/status; env; } > '" << marker.string() << ".part'\nmv '"
        << marker.string() << ".part' '" << marker.string() << "'\n";
    fs::permissions(bundle / "Contents/MacOS/game", fs::perms(0755));

    ScopedEnv secret("KIVO_PUBLISHER_KEY", "kivo_sk_do_not_pass");
    ScopedEnv other("KIVO_OPENER_TEST", "passed");
    // What the launcher's own thread blocks or ignores is not the game's business.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    const auto opened = kivo::app::platform::open_bundle(bundle);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_EQ(*opened, 0);
    ASSERT_TRUE(appears(marker));

    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("KIVO_PUBLISHER_KEY"), std::string::npos);
    EXPECT_EQ(text.str().find("kivo_sk_do_not_pass"), std::string::npos);
    EXPECT_NE(text.str().find("KIVO_OPENER_TEST=passed\n"), std::string::npos);
    EXPECT_NE(text.str().find("SigBlk:\t0000000000000000\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("SigIgn:\t0000000000000000\n"), std::string::npos) << text.str();
}

}  // namespace
