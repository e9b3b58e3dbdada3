#include "assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace kivo::app::platform;

std::string read_page_file(const std::string& name) {
    std::ifstream in(std::string(KIVO_PAGE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of page/, as "/" and its path there.
std::vector<std::string> page_files() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KIVO_PAGE_DIR))
        if (entry.is_regular_file())
            files.push_back(
                "/" + std::filesystem::relative(entry.path(), KIVO_PAGE_DIR).generic_string());
    return files;
}

const Asset* embedded(std::string_view path) {
    for (const Asset& asset : embedded_assets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}

TEST(Assets, EveryPageFileIsEmbeddedCompressedAndComesBackUnchanged) {
    // Module scripts run only when served as JavaScript.
    const std::map<std::string, std::string_view> types{{".html", "text/html"},
                                                        {".js", "text/javascript"},
                                                        {".css", "text/css"},
                                                        {".png", "image/png"}};
    const auto files = page_files();
    EXPECT_EQ(embedded_assets().size(), files.size());
    for (const auto& path : files) {
        const Asset* asset = embedded(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->content_type, types.at(std::filesystem::path(path).extension()));
        const auto original = read_page_file(path.substr(1));
        ASSERT_FALSE(original.empty()) << path;
        EXPECT_EQ(decompress(*asset), original) << path;
    }
    // The page itself and its entry module are among them.
    for (const char* path : {"/index.html", "/app.js", "/style.css", "/kestrel.png", "/drift.png"})
        EXPECT_NE(find_asset(path), nullptr) << path;
    // Text compresses well; that is why the files are stored this way.
    EXPECT_LT(find_asset("/style.css")->compressed.size(), read_page_file("style.css").size() / 2);
}

TEST(Assets, TheShellsOwnScriptsAreEmbeddedButNotServed) {
    EXPECT_EQ(shell_script("bridge.js"), read_page_file("shell/bridge.js"));
    EXPECT_EQ(shell_script("emit.js"), read_page_file("shell/emit.js"));
    EXPECT_EQ(shell_script("missing.js"), "");
    EXPECT_EQ(find_asset("/shell/bridge.js"), nullptr);
    EXPECT_EQ(find_asset("/shell/emit.js"), nullptr);
}

TEST(Assets, TheStartPagePreloadsEveryModuleItsEntryModuleCanImport) {
    // A module missing from the list loads one level of imports later; a listed file that is
    // gone is a failed request at every start.
    const auto html = read_page_file("index.html");
    std::set<std::string> preloaded;
    const std::string mark = "<link rel=\"modulepreload\" href=\"";
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
        const auto start = at + mark.size();
        preloaded.insert("/" + html.substr(start, html.find('"', start) - start));
    }
    std::set<std::string> modules;
    for (const auto& path : page_files())
        if (path.ends_with(".js") && !path.starts_with("/shell/") && path != "/app.js")
            modules.insert(path);
    EXPECT_EQ(preloaded, modules) << "index.html lists the page's modules to preload";
}

TEST(Assets, OnlyThePageFilesAreServed) {
    EXPECT_EQ(find_asset("/"), find_asset("/index.html"));
    for (const char* path : {"", "/missing.js", "index.html", "/../index.html", "/index.html/",
                             "/INDEX.HTML", "/icon.png"})
        EXPECT_EQ(find_asset(path), nullptr) << path;
}

TEST(Assets, DamagedDataIsRefusedRatherThanServed) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    const Asset damaged{"/x", "text/plain", garbage, 10};
    EXPECT_EQ(decompress(damaged), std::nullopt);
    // A size that does not match what the data holds is damage too.
    Asset resized = *find_asset("/style.css");
    resized.size += 1;
    EXPECT_EQ(decompress(resized), std::nullopt);
}

}  // namespace
