/*
 * Writes, refreshes and removes the freedesktop entries that start a game from the menu or from a
 * desktop shortcut. `entry_places` works out the folders and the launcher's path once, and the two
 * operations at the end take them as input. `desktop_entry` carries out a requested change, while
 * `follow_desktop_entries` brings existing entries in line after the game's installation changes.
 * Both gather the game's state with `game_of`, choose an icon, and write text built by
 * `desktop_entry_text`. The files themselves are the only record of which entries exist, found
 * again by the project's mark, and both operations demand proof that the launcher lock is held.
 */
#include "kivo_app/app/desktop_entries.hpp"

#include "kivo/checks.hpp"
#include "kivo/durable.hpp"
#include "kivo/library.hpp"
#include "kivo/sys.hpp"
#include "kivo_app/app/library_entries.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kivo::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The project's mark inside its entries: only a file that carries it is ours to replace or
// remove.
constexpr std::string_view project_key = "X-Kivo-Project=";

// Empty when HOME is unset. `entry_places` refuses that case before it builds a path, since a
// fallback joined to an empty home would be relative to the working directory.
std::string home_folder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

fs::path xdg_folder(const char* variable, std::string_view fallback) {
    // A relative value is invalid and ignored, as the base directory rules say.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return value;
    return fs::path(home_folder()) / fallback;
}

// XDG_DESKTOP_DIR from "user-dirs.dirs": a line `XDG_DESKTOP_DIR="$HOME/Desktop"` or with an
// absolute path; nothing when the file does not say.
std::optional<fs::path> user_desktop_dir() {
    // A file that cannot be opened yields no lines, so the result is the same as for a file
    // without the key.
    std::ifstream in(xdg_folder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
        // The length test makes the closing quote a character of its own. The key is 17 characters
        // and ends in a quote itself, so a line holding just the key would pass the `back()` test
        // and make the length below wrap under zero.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        std::string unescaped;
        // A backslash is dropped and the character after it taken as it is; one at the very end
        // has nothing to escape and stays.
        for (std::size_t i = 0; i < value.size(); ++i)
            unescaped += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
        // `substr(5)` cuts off "$HOME": with HOME=/home/ann, "$HOME/Desktop" becomes
        // /home/ann/Desktop. "$HOMEX" does not match, and a relative value is ignored. The loop
        // reads on, so the last usable line wins.
        if (unescaped == "$HOME" || unescaped.starts_with("$HOME/"))
            found = fs::path(home_folder() + unescaped.substr(5));
        else if (unescaped.starts_with('/'))
            found = fs::path(unescaped);
    }
    return found;
}

// Covers the C0 and C1 ranges, DEL, and the Unicode line and paragraph separators, which some
// readers treat as line breaks.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

// Invisible marks that change the direction of the text around them, and could make a name or path
// display in another order than it is stored.
bool is_bidirectional_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The next character of `text` and its length; a byte that does not begin a well-formed
// character reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> next_character(std::string_view text) {
    // `text` must not be empty; both loops that call this test for that first.
    const auto lead = static_cast<unsigned char>(text.front());
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0xA9 matches no row and gives 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || length > text.size() || !utf8_ok(text.substr(0, length)))
        return {0xFFFD, 1};
    if (length == 1)
        return {lead, 1};
    // The mask strips the length bits from the lead byte, and each further byte adds six bits. For
    // C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {c, length};
}

// The reverse of `next_character`. A malformed byte that was read as U+FFFD is therefore written
// out as EF BF BD, which keeps the output valid UTF-8.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A path written into an entry must mean exactly itself: no control characters, UTF-8 only.
bool writable_path(std::string_view path) {
    // This has to come first: `next_character` turns a bad byte into U+FFFD, which is no control
    // character and would pass the loop below.
    if (!utf8_ok(path))
        return false;
    while (!path.empty()) {
        const auto [c, length] = next_character(path);
        if (is_control(c) || is_bidirectional_control(c))
            return false;
        path.remove_prefix(length);
    }
    return true;
}

// The string escape of a value whose characters are already checked.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// What an entry needs to know of a game. The title is as stored, not yet cleaned or escaped for an
// entry.
struct Game {
    bool installed = false;
    std::string title;
    std::optional<std::string> cover;
};

Outcome<Game> game_of(const Folders& folders, std::string_view base_url, RecordStore& store,
                      std::string_view project) {
    // The project reference stands in as title until a usable one is found in the stored metadata.
    Game game{false, std::string(project), std::nullopt};
    const auto library = KIVO_TRY(library::Library::open(folders, base_url));
    // One installed version of the project is enough, whichever it is.
    for (const auto& [key, installed] : library.inventory())
        if (installed.project == project)
            game.installed = true;
    if (const auto entry = KIVO_TRY(store.get(library_kind, project));
        entry && entry->is_object()) {
        const auto stored = LibraryEntry::from_json(*entry);
        if (stored.path && !stored.is_shared())
            game.installed = true;  // an older-layout installation plays too
        if (stored.metadata && stored.metadata->is_object()) {
            // A title that `entry_string` reduces to nothing, such as one of spaces only, is
            // passed over so that the entry never shows a blank name.
            const auto title = stored.metadata->find("title");
            if (title != stored.metadata->end() && title->is_string() &&
                !entry_string(title->get<std::string>()).empty())
                game.title = title->get<std::string>();
            const auto cover = stored.metadata->find("cover");
            if (cover != stored.metadata->end() && cover->is_string() &&
                cover->get_ref<const std::string&>().starts_with("https://"))
                game.cover = cover->get<std::string>();
        }
    }
    return game;
}

fs::path entry_path(const fs::path& folder, std::string_view project) {
    return folder / desktop_file_name(project);
}

// True when the folder holds the project's entry, written by us.
bool has_entry(const fs::path& folder, std::string_view project) {
    // An empty folder means the session has no desktop. Without this test the path would be a bare
    // file name, looked up in the working directory.
    if (folder.empty())
        return false;
    std::ifstream in(entry_path(folder, project));
    std::string line;
    const std::string mark = std::string(project_key) + std::string(project);
    // Whole lines are compared, so the mark of `ann/chess2` does not count for `ann/chess`. A
    // missing file has no lines and gives false.
    while (std::getline(in, line))
        if (line == mark)
            return true;
    return false;
}

// The icon shares the entry's base name: `ann/chess` gives "kivo.ann.chess".
std::string icon_stem(std::string_view project) {
    const std::string name = desktop_file_name(project);
    return name.substr(0, name.size() - std::string_view(".desktop").size());
}

// A file that is already gone is a success, since `fs::remove` reports no error for it.
// `remove_entries` relies on this when it tries both icon extensions.
Outcome<void> remove_file(const fs::path& path) {
    std::error_code code;
    fs::remove(path, code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return {};
}

// The icon an entry names: the cover as fetched and recognised, stored in the launcher's
// icons folder; the one stored before when the cover cannot be fetched now; else the theme's
// game icon. The cover's failures never stop an entry: it starts the game all the same.
Outcome<std::string> icon_for(const EntryPlaces& places, const CoverFetch& fetch,
                              std::string_view project, const Game& game) {
    const std::string stem = icon_stem(project);
    std::optional<fs::path> previous;
    for (const std::string_view extension : {".png", ".jpg"}) {
        std::error_code code;
        const auto path = places.icons / (stem + std::string(extension));
        if (fs::is_regular_file(path, code))
            previous = path;
    }
    if (game.cover && fetch) {
        // A failed fetch, too many bytes or an unknown format all fall through to the icon stored
        // before.
        if (auto bytes = fetch(*game.cover); bytes && bytes->size() <= cover_bytes) {
            if (const auto extension = icon_extension(*bytes)) {
                KIVO_TRY(sys::create_directories(places.icons, 0700));
                const std::string name = stem + std::string(*extension);
                KIVO_TRY(durable::replace_file(places.icons, name, *bytes, 0644));
                // The old icon goes only after the new one is in place, and only when the
                // extension changed. Under the same name the file was just replaced, and removing
                // it would delete the new icon.
                if (previous && previous->filename() != name)
                    KIVO_TRY(remove_file(*previous));
                return (places.icons / name).string();
            }
        }
    }
    if (previous)
        return previous->string();
    return std::string(default_game_icon);
}

Outcome<void> write_entry(const EntryPlaces& places, const fs::path& folder,
                          std::string_view project, const Game& game, const std::string& icon,
                          mode_t mode) {
    // The text is built before the disk is touched, so content that is refused leaves neither a
    // new folder nor a changed entry.
    const auto text = KIVO_TRY(desktop_entry_text(
        {std::string(project), game.title, icon, places.launcher, places.registry}));
    KIVO_TRY(sys::create_directories(folder, 0755));
    KIVO_TRY(durable::replace_file(folder, desktop_file_name(project), text, mode));
    return {};
}

// A shortcut on the desktop is started by the file manager only when it may be executed.
constexpr mode_t menu_mode = 0644;
constexpr mode_t shortcut_mode = 0755;

// Entries are removed only where they carry the project's mark, which also skips an empty desktop
// folder. Icons carry no mark and go by name alone, from the launcher's own icons folder.
Outcome<void> remove_entries(const EntryPlaces& places, std::string_view project) {
    for (const fs::path& folder : {places.menu, places.desktop})
        if (has_entry(folder, project))
            KIVO_TRY(remove_file(entry_path(folder, project)));
    const std::string stem = icon_stem(project);
    for (const std::string_view extension : {".png", ".jpg"})
        KIVO_TRY(remove_file(places.icons / (stem + std::string(extension))));
    return {};
}

}  // namespace

Outcome<EntryPlaces> entry_places(const fs::path& data_directory,
                                  std::optional<std::string> registry) {
    if (home_folder().empty())
        return fail("No home folder for menu entries (HOME is not set)");
    EntryPlaces places;
    places.menu = xdg_folder("XDG_DATA_HOME", ".local/share") / "applications";
    places.desktop = user_desktop_dir().value_or(fs::path(home_folder()) / "Desktop");
    // A desktop that is the home folder itself means the session has none.
    std::error_code code;
    // Both sides are resolved first, so a link to the home folder or another spelling of it
    // matches too. The cleared path then makes `has_entry` answer false and `desktop_entry` refuse
    // a shortcut.
    if (fs::weakly_canonical(places.desktop, code) ==
        fs::weakly_canonical(fs::path(home_folder()), code))
        places.desktop.clear();
    places.icons = data_directory / "icons";
    places.registry = std::move(registry);
    // On Linux this link leads to the running executable, so entries start this same launcher
    // wherever it is installed. The call resets `code`, so an error left by the comparison above
    // does not count.
    places.launcher = fs::read_symlink("/proc/self/exe", code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return places;
}

// Splits at the first slash: `ann/chess` becomes "kivo.ann.chess.desktop". The entry operations
// check the project with `project_ok` before they come here.
std::string desktop_file_name(std::string_view project) {
    const auto slash = project.find('/');
    return "kivo." + std::string(project.substr(0, slash)) + "." +
           std::string(project.substr(slash + 1)) + ".desktop";
}

// Makes a title fit for one line of an entry. Runs of spaces and control characters become a
// single space, and those at either end vanish: " Star\t\tRun\n" gives "Star Run". Backslashes
// come out doubled already, so the result must not go through `escaped` again.
std::string entry_string(std::string_view text) {
    std::string out;
    bool space = false;
    while (!text.empty()) {
        const auto [c, length] = next_character(text);
        text.remove_prefix(length);
        // Dropped without touching `space`, so a mark inside a word does not split it.
        if (is_bidirectional_control(c))
            continue;
        if (is_control(c) || c == ' ') {
            // A space is only noted here and written once another character follows, which is what
            // drops it at the end; at the start `out` is still empty and nothing is noted.
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        if (c == '\\')
            out += "\\\\";
        else
            append_utf8(out, c);
    }
    return out;
}

// Quotes one argument by the rules of the Exec key. The string escape of the file format is a
// second layer, added over the whole command by `escaped`: a `$` becomes `\$` here and `\\$` in
// the file.
std::string exec_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string body;
    // An empty argument needs its quotes, or it would disappear from the command.
    bool quote = argument.empty();
    for (const char c : argument) {
        if (reserved.find(c) != std::string_view::npos)
            quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            body += '\\';
        // A field code would be replaced by the menu: a percent sign is doubled.
        if (c == '%')
            body += '%';
        body += c;
    }
    // The backslash-escaped characters are all in `reserved`, so an unquoted body holds none of
    // them: `50%` gives `50%%`, while `a b` gives `"a b"`.
    if (!quote) {
        // Nothing was escaped but percent signs.
        return body;
    }
    return '"' + body + '"';
}

Outcome<std::string> desktop_entry_text(const EntryContent& content) {
    // The project goes into the command and the mark line, and may become the name, so its form is
    // checked before anything is written.
    if (!project_ok(content.project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    const std::string launcher = content.launcher.string();
    if (!content.launcher.is_absolute() || !writable_path(launcher))
        return fail("The launcher's path cannot be named in a menu entry: " +
                    visible_text(launcher));
    if (!writable_path(content.icon))
        return fail("The icon's path cannot be named in a menu entry: " +
                    visible_text(content.icon));
    // A registry is handed over as an environment variable set by `env`, since the entry is
    // started from a session that need not have it. Without one the command begins with the
    // launcher itself.
    std::string command;
    if (content.registry) {
        if (!writable_path(*content.registry))
            return fail("The registry's address cannot be named in a menu entry");
        command =
            "/usr/bin/env " + exec_argument("KIVO_LAUNCHER_REGISTRY=" + *content.registry) + " ";
    }
    command += exec_argument(launcher) + " play " + exec_argument(content.project);
    // Already escaped by `entry_string`, which is why the Name and Comment lines below use it as
    // it is while the paths and the command pass through `escaped`.
    std::string name = entry_string(content.title);
    if (name.empty())
        name = content.project;
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << name << "\n"
        << "Comment="
        << "Play " << name << " with Kivo\n"
        << "Icon=" << escaped(content.icon) << "\n"
        << "TryExec=" << escaped(launcher) << "\n"
        << "Exec=" << escaped(command) << "\n"
        << "Terminal=false\n"
        << "Categories=Game;\n"
        << project_key << content.project << "\n";
    return out.str();
}

// Judges by the leading bytes, not by the address the cover came from. What follows the signature
// is not examined, and no match makes `icon_for` fall back.
std::optional<std::string_view> icon_extension(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return ".png";
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return ".jpg";
    return std::nullopt;
}

// Each of "menu" and "desktop" in `changes` is a wish: true writes the entry, or writes it afresh,
// false removes it, and an absent member leaves it alone.
Outcome<json> desktop_entry(const LauncherLock::Held&, const EntryPlaces& places,
                            const CoverFetch& fetch, const Folders& folders,
                            std::string_view base_url, RecordStore& store, std::string_view project,
                            const json& changes) {
    if (!project_ok(project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    // The folder is a reference into `places`, so a `Place` must not outlive this call.
    struct Place {
        const char* member;
        const fs::path& folder;
        mode_t mode;
    };
    const Place list[] = {{"menu", places.menu, menu_mode},
                          {"desktop", places.desktop, shortcut_mode}};
    // Both members are checked before either is acted on, so a malformed "desktop" cannot leave
    // the menu already changed.
    for (const Place& place : list) {
        const auto found = changes.find(place.member);
        if (found != changes.end() && !found->is_boolean())
            return fail("\"" + std::string(place.member) + "\" must be true or false",
                        FailureKind::invalid_input);
    }
    // Filled when an entry is first written and then shared, so asking for both places fetches the
    // cover once. A removal needs neither, and so works for a game that is no longer installed.
    std::optional<Game> game;
    std::optional<std::string> icon;
    for (const Place& place : list) {
        const auto found = changes.find(place.member);
        if (found == changes.end())
            continue;
        if (!found->get<bool>()) {
            // A file of the same name without our mark is left in place, and the request still
            // succeeds.
            if (has_entry(place.folder, project))
                KIVO_TRY(remove_file(entry_path(place.folder, project)));
            continue;
        }
        if (place.folder.empty())
            return fail("This session has no desktop folder");
        if (!game)
            game = KIVO_TRY(game_of(folders, base_url, store, project));
        if (!game->installed)
            return fail("Game is not installed", FailureKind::not_found);
        if (!icon)
            icon = KIVO_TRY(icon_for(places, fetch, project, *game));
        KIVO_TRY(write_entry(places, place.folder, project, *game, *icon, place.mode));
    }
    // Read back from the folders, so the answer also tells the state of a place the request did
    // not mention.
    return json{{"project", project},
                {"menu", has_entry(places.menu, project)},
                {"desktop", has_entry(places.desktop, project)}};
}

// Refreshes the title, icon and command of entries that exist, but never adds one the player did
// not ask for. Once no version is installed, the entries and stored icons are removed.
Outcome<void> follow_desktop_entries(const LauncherLock::Held&, const EntryPlaces& places,
                                     const CoverFetch& fetch, const Folders& folders,
                                     std::string_view base_url, RecordStore& store,
                                     std::string_view project) {
    if (!project_ok(project))
        return {};
    const bool menu = has_entry(places.menu, project);
    const bool desktop = has_entry(places.desktop, project);
    const Game game = KIVO_TRY(game_of(folders, base_url, store, project));
    if (!game.installed)
        return remove_entries(places, project);
    // Returning before `icon_for` spares a cover fetch when there is no entry to refresh.
    if (!menu && !desktop)
        return {};
    const std::string icon = KIVO_TRY(icon_for(places, fetch, project, game));
    if (menu)
        KIVO_TRY(write_entry(places, places.menu, project, game, icon, menu_mode));
    if (desktop)
        KIVO_TRY(write_entry(places, places.desktop, project, game, icon, shortcut_mode));
    return {};
}

}  // namespace kivo::app
