/*
 * Compares the page files embedded in the program with their sources on disk, then checks that
 * lookup accepts exact paths only and that damaged data does not decompress. The expected files
 * are listed by hand in the first test.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace kivo::app::platform;

std::string read_page_file(const std::string& name) {
    // Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives
    // an empty string, which the first test rejects.
    std::ifstream in(std::string(KIVO_PAGE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Assets, EveryPageFileIsEmbeddedCompressedAndComesBackUnchanged) {
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html"},  {"app.js", "text/javascript"}, {"style.css", "text/css"},
        {"kestrel.png", "image/png"}, {"drift.png", "image/png"},
    };
    // Catches an embedded file that is missing from the list, so adding a page file means adding a
    // row above.
    EXPECT_EQ(embedded_assets().size(), std::size(files));
    for (const auto& [name, type] : files) {
        const Asset* asset = find_asset(std::string("/") + name);
        // ASSERT ends the test here, before the null pointer would be used below.
        ASSERT_NE(asset, nullptr) << name;
        EXPECT_EQ(asset->content_type, type);
        const auto original = read_page_file(name);
        ASSERT_FALSE(original.empty()) << name;
        EXPECT_EQ(decompress(*asset), original) << name;
    }
    // Text compresses well; that is why the files are stored this way.
    EXPECT_LT(find_asset("/app.js")->compressed.size(), read_page_file("app.js").size() / 2);
}

TEST(Assets, OnlyThePageFilesAreServed) {
    EXPECT_EQ(find_asset("/"), find_asset("/index.html"));
    // Near misses: the leading slash and the letter case must match, and dot segments or a
    // trailing slash are not tidied away.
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
    // Changes a copy, so the embedded asset keeps its true size for other tests.
    resized.size += 1;
    EXPECT_EQ(decompress(resized), std::nullopt);
}

}  // namespace
