// The window benchmark's anchor: one WebKitWebView in a GTK window, with GTK's and WebKit's
// default settings, showing a static page of two cards (the development registry's catalogue
// is two games) that sets the same mark as the launcher page once a frame with them was
// painted. With --first-paint it prints the seconds from its own process start to that mark
// and exits; without, it stays open until it is ended (for its idle memory).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

constexpr const char* page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title><style>
body { margin: 0; font: 15px sans-serif; display: flex; background: #f6f4ef; }
aside { width: 200px; min-height: 100vh; background: #20242c; color: #fff; padding: 20px; }
main { flex: 1; padding: 24px; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 16px; }
.card { background: #fff; border-radius: 12px; padding: 16px; box-shadow: 0 1px 3px #0002; }
.media { height: 120px; border-radius: 8px; background: linear-gradient(#8ab, #345); }
</style></head><body>
<aside><b>Bare</b></aside>
<main><h1>Discover</h1><div class="grid" id="grid"></div></main>
<script>
for (const name of ["Kestrel", "Drift Lane"]) {
  const card = document.createElement("article");
  card.className = "card";
  card.innerHTML = '<div class="media"></div><h3></h3><p>sample · 1.0.0</p><button>View game</button>';
  card.querySelector("h3").textContent = name;
  document.getElementById("grid").append(card);
}
requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("kivo-first-catalog-paint")));
</script></body></html>)html";

constexpr const char* read_mark =
    "(() => { const m = performance.getEntriesByName('kivo-first-catalog-paint')[0];"
    " return m ? performance.timeOrigin + m.startTime : 0; })()";

/// This process's start on the wall clock, in seconds: its start in boot-time ticks
/// (/proc/self/stat), carried over to the wall clock as the launcher's is.
double process_start() {
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;  // fields 3 to 22; the last is the start time
    const double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    timespec boot{}, wall{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const double now_boot =
        static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    const double now_wall =
        static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
    return now_wall - (now_boot - started);
}

void poll_mark(WebKitWebView* view);

void on_mark(GObject* source, GAsyncResult* result, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
    const double painted = value != nullptr ? jsc_value_to_double(value) : 0;
    if (value != nullptr)
        g_object_unref(value);
    if (painted > 0) {
        std::printf("%.4f\n", painted / 1000 - process_start());
        std::fflush(stdout);
        std::_Exit(0);
    }
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            poll_mark(WEBKIT_WEB_VIEW(data));
            return G_SOURCE_REMOVE;
        },
        view);
}

void poll_mark(WebKitWebView* view) {
    webkit_web_view_evaluate_javascript(view, read_mark, -1, nullptr, nullptr, nullptr, on_mark,
                                        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const bool report = argc == 2 && std::string_view(argv[1]) == "--first-paint";
    gtk_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 740);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_window_present(GTK_WINDOW(window));
    if (report)
        poll_mark(WEBKIT_WEB_VIEW(view));
    while (true)
        g_main_context_iteration(nullptr, TRUE);
}
