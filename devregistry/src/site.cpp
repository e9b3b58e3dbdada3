// The game site: game links that lead to a release's web build, and the build's files.
#include "handler.hpp"

#include "kivo/json.hpp"
#include "manifest.hpp"

#include <algorithm>
#include <map>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// Chooses the type by the extension in lower case, so "app.min.JS" is served as JavaScript. A name
// without a dot or with an unlisted extension gets the generic binary type.
std::string content_type_of(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"css", "text/css; charset=utf-8"},
        {"gif", "image/gif"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"ico", "image/x-icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"otf", "font/otf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"xml", "application/xml"},
    };
    // The directories are cut off first, so that a dot in one of them is not taken for an
    // extension: "v1.2/data" has none.
    const auto slash = path.rfind('/');
    const auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot + 1));
        std::ranges::transform(extension, extension.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (const auto found = types.find(extension); found != types.end())
            return found->second;
    }
    return "application/octet-stream";
}

}  // namespace

// Serves two kinds of address. Three segments, as in /games/fernhill/kestrel?version=1.0.0,
// redirect to the web build; with more, the fourth is the version and the rest is a file path
// within the build.
Answer<Response> Handler::site(const Call& call) {
    const auto& target = call.target;
    const auto& s = target.segments;
    if (s.size() < 3)
        return refuse(404, "Not found");
    // Only the segments up to the version must be free of percent signs; the file path behind them
    // may be encoded and is decoded below.
    for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), 4); ++i) {
        if (s[i].find('%') != std::string::npos)
            return refuse(400, "Percent-encoded paths are not accepted");
    }
    const auto project = KIVO_TRY(project_of(s[1], s[2]));
    if (s.size() == 3) {
        // The game link: lead to the release's web build.
        KIVO_TRY(allow_query(target, {"version"}));
        const auto version = KIVO_TRY(exact_version(query_value(target, "version").value_or("")));
        const auto release = KIVO_TRY(store_.release(project, version));
        // A private release gets the same answer as a missing one, so the reply does not reveal
        // that it exists.
        if (!release || release->is_private)
            return refuse(404, "Unknown release " + project + "@" + version);
        const auto manifest = KIVO_TRY(parse_json(release->manifest));
        // The manifest is const, and a const lookup requires the key to exist. A release without a
        // web build therefore carries an explicit null, as the drift-lane sample does.
        const auto& web = manifest["web"];
        if (web.is_null())
            return refuse(404, "This release has no web build");
        Response response;
        response.status = 302;
        response.content_type = "text/plain; charset=utf-8";
        // A build hosted elsewhere gives its own address. Otherwise the trailing slash matters:
        // with it, the browser resolves relative links in index.html, such as game.js, inside the
        // version's directory.
        const std::string location = web.contains("url")
                                         ? web["url"].get<std::string>()
                                         : "/games/" + project + "/" + version + "/";
        response.headers.emplace_back("Location", location);
        response.body = "See " + location + "\n";
        return response;
    }
    KIVO_TRY(allow_query(target, {}));
    const auto version = KIVO_TRY(exact_version(s[3]));
    std::string raw_path;
    // Joins the remaining segments again: "css" and "main.css" become "css/main.css".
    for (std::size_t i = 4; i < s.size(); ++i)
        raw_path += (i > 4 ? "/" : "") + s[i];
    // Reached by the redirect above, whose address ends right after the version.
    if (raw_path.empty())
        raw_path = "index.html";
    // Decoding comes before the path check, so that the check sees the same text that is looked up
    // in the file list.
    const auto path = percent_decode(raw_path, false);
    if (!path || !web_path_ok(*path))
        return refuse(400, "Invalid web asset path");
    const auto release = KIVO_TRY(store_.release(project, version));
    if (!release || release->is_private)
        return refuse(404, "Unknown release " + project + "@" + version);
    const auto manifest = KIVO_TRY(parse_json(release->manifest));
    // A release with no web object, or one with only a url, yields an empty list here and ends in
    // the 404 below.
    const auto& files = manifest["web"].is_object() ? manifest["web"].value("files", json::object())
                                                    : json::object();
    // Files are found by exact name in the release's own list, never on the disk by name.
    if (!files.contains(*path))
        return refuse(404, "No such file in this web build");
    Response response;
    // The type follows from the requested path, since the blob is found by digest and has no name.
    response.content_type = content_type_of(*path);
    response.body = KIVO_TRY(store_.read_blob(files[*path]["digest"].get<std::string>()));
    // The browser must keep to the declared type, so a script or style sheet with an extension
    // missing from the table above would not be run or applied.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A browser may store the file but has to ask again before reusing it.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

}  // namespace kivo::devregistry
