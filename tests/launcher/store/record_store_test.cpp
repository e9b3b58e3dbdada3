#include "../../support/temp_dir.hpp"
#include "kivo_app/store/recipe.hpp"
#include "kivo_app/store/record_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

namespace {

using namespace kivo::app;
using kivo::test::TempDir;
using nlohmann::json;

RecordStore open_store(const TempDir& dir) {
    auto store = RecordStore::open(dir.path());
    EXPECT_TRUE(store) << store.error().render();
    return std::move(*store);
}

Recipe recipe_for(std::string project, std::string title = "") {
    Recipe recipe;
    recipe.project = std::move(project);
    recipe.title = std::move(title);
    return recipe;
}

TEST(RecordStore, OpenCreatesTheDirectoryDatabaseAndTable) {
    TempDir dir;
    auto store = RecordStore::open(dir / "nested/data");
    ASSERT_TRUE(store) << store.error().render();
    EXPECT_TRUE(std::filesystem::exists(dir / "nested/data/launcher.sqlite3"));
    EXPECT_EQ(*store->get("recipe", "a/b"), std::nullopt);
}

TEST(RecordStore, OpenFailsWhereTheDirectoryCannotBeMade) {
    TempDir dir;
    std::ofstream(dir / "taken") << "a file";
    auto store = RecordStore::open(dir / "taken");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().render(), "File exists (os error 17)");
    std::filesystem::create_directory(dir / "db");
    std::filesystem::create_directory(dir / "db/launcher.sqlite3");
    auto unopenable = RecordStore::open(dir / "db");
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().render(), "unable to open database file");
}

TEST(RecordStore, PutGetListAndRemoveWorkByKindAndKey) {
    TempDir dir;
    auto store = open_store(dir);
    ASSERT_TRUE(store.put("library", "z/z", json{{"b", 1}, {"a", "\xc3\xa9"}}));
    ASSERT_TRUE(store.put("library", "a/a", json{{"n", 1}}));
    ASSERT_TRUE(store.put("library", "a/a", json{{"n", 2}}));
    ASSERT_TRUE(store.put("recipe", "a/a", json{{"r", true}}));
    EXPECT_EQ(store.get("library", "a/a")->value(), (json{{"n", 2}}));
    EXPECT_EQ(*store.list("library"),
              (std::vector<json>{{{"n", 2}}, {{"a", "\xc3\xa9"}, {"b", 1}}}));
    ASSERT_TRUE(store.remove("library", "a/a"));
    ASSERT_TRUE(store.remove("library", "never/stored"));
    EXPECT_EQ(store.list("library")->size(), 1u);
    EXPECT_EQ(store.list("recipe")->size(), 1u);

    // Stored text is compact, byte-ordered and keeps UTF-8 unescaped.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "launcher.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM records WHERE key='z/z'", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                 "{\"a\":\"\xc3\xa9\",\"b\":1}");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(RecordStore, ARowThatIsNotJsonFailsTheWholeListing) {
    TempDir dir;
    auto store = open_store(dir);
    ASSERT_TRUE(save_recipe(store, recipe_for("a/good")));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "launcher.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO records VALUES('recipe','b/bad','not json')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto listed = list_recipes(store);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().render().find("parse error"), std::string::npos);
    EXPECT_FALSE(store.get("recipe", "b/bad"));
    EXPECT_TRUE(store.get("recipe", "a/good"));
}

TEST(Recipes, ListIsEmptyThenOrderedByProject) {
    TempDir dir;
    auto store = open_store(dir);
    EXPECT_EQ(*list_recipes(store), json::array());
    ASSERT_TRUE(save_recipe(store, recipe_for("zeta/game")));
    ASSERT_TRUE(save_recipe(store, recipe_for("alpha/game")));
    auto listed = *list_recipes(store);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["project"], "alpha/game");
    EXPECT_EQ(listed[1]["project"], "zeta/game");
}

TEST(Recipes, SavingAgainReplacesTheRecipe) {
    TempDir dir;
    auto store = open_store(dir);
    ASSERT_TRUE(save_recipe(store, recipe_for("a/game", "First")));
    ASSERT_TRUE(save_recipe(store, recipe_for("a/game", "Second")));
    auto listed = *list_recipes(store);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Second");
}

TEST(Recipes, AProjectOnlyRecipeIsStoredWithEveryFieldAndNoExtras) {
    TempDir dir;
    auto store = open_store(dir);
    auto recipe = Recipe::from_json(json{{"project", "a/game"}, {"page_notes", "not stored"}});
    ASSERT_TRUE(recipe);
    ASSERT_TRUE(save_recipe(store, *recipe));
    EXPECT_EQ(store.get("recipe", "a/game")->value().dump(),
              R"({"archives":{},"args":[],"controls":"","cover":"","description":"",)"
              R"("directory":"","executable":"","project":"a/game","required":[],"title":"",)"
              R"("version":"","web":""})");
}

TEST(Recipes, AFullRecipeRoundTrips) {
    const json full = {{"archives", {{"macos-aarch64", "/out/game.tar.gz"}}},
                       {"args", {"build", "--release"}},
                       {"controls", "WASD"},
                       {"cover", "https://example.com/c.png"},
                       {"description", "A game"},
                       {"directory", "/src/game"},
                       {"executable", "make"},
                       {"project", "a/game"},
                       {"required", {"index.html"}},
                       {"title", "Game"},
                       {"version", "1.2.3"},
                       {"web", "/out/web"}};
    auto recipe = Recipe::from_json(full);
    ASSERT_TRUE(recipe);
    EXPECT_EQ(*recipe->to_json(), full);
}

TEST(Recipes, SaveRefusesBadProjectsAndWritesNothing) {
    TempDir dir;
    auto store = open_store(dir);
    for (const char* project : {"game", "a/b/c", "", "A/b"}) {
        auto saved = save_recipe(store, recipe_for(project));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().render(), "Expected namespace/project");
    }
    EXPECT_EQ(*list_recipes(store), json::array());
}

TEST(Recipes, ADirectoryThatIsNotUtf8CannotBeStored) {
    TempDir dir;
    auto store = open_store(dir);
    auto recipe = recipe_for("a/game");
    recipe.directory = "/src/\xff";
    auto saved = save_recipe(store, recipe);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().render(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(*list_recipes(store), json::array());
}

}  // namespace
