// The window module: the window shell and everything that needs GTK and WebKitGTK. The
// launcher loads it only to open its window (window_module.hpp).
#include "assets.hpp"
#include "owned.hpp"
#include "window_module.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Generated from icons/icons.gresource.xml.
extern "C" void kivo_icons_register_resource(void);

namespace kivo::app::platform {

namespace {

constexpr const char* main_label = "main";
constexpr const char* label_key = "kivo-label";
constexpr const char* icon_name = "example.kivo.launcher";

// True on the thread that runs the GTK main loop, while it runs it.
bool is_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// Runs `task` on the GTK main thread; from a worker it is queued, on the main thread it runs
// at once. Queued tasks run in the order they were queued. Once the main loop has ended a
// queued task never runs: a worker must not run it itself, beside the exit path.
void on_main_thread(std::function<void()> task) {
    if (is_main_thread())
        return task();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Starts `start` on the main thread and blocks the calling worker until it has resolved the
// promise (possibly later, from a GTK callback).
template <typename T>
T await_main_thread(std::function<void(std::shared_ptr<std::promise<T>>)> start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    on_main_thread([start = std::move(start), promise] { start(promise); });
    return future.get();
}

const char* label_of(WebKitWebView* view) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key));
    return label != nullptr ? label : "";
}

// A string that GLib allocated.
using OwnedText = Owned<char, g_free>;

// A reply the page waits for, with the JavaScript context its value is made in.
struct PendingReply {
    Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    Owned<JSCContext> context;
};

// The events on their way to the page: queued for the main thread, or handed to the web
// process and not yet run there. A worker that finds no room waits, so a build that floods its
// log is slowed to the page's pace (its pipe fills and it waits to write) instead of piling
// events up in the launcher and the web process. Bounded in number, which keeps the page fed
// between its frames, and in bytes, for long lines.
class InFlight {
  public:
    static constexpr std::size_t max_events = 1024;
    static constexpr std::size_t max_bytes = std::size_t{4} << 20;

    // Takes room for an event of `bytes`. Without room, a caller that may wait does, until
    // half the room is free (a batch, rather than a wake-up per event the page takes); one
    // that may not goes over the bound. False once closed: the event is to be dropped.
    bool enter(std::size_t bytes, bool may_wait) {
        std::unique_lock lock(mutex_);
        if (may_wait && !room())
            freed_.wait(lock, [this] { return closed_ || half_free(); });
        if (closed_)
            return false;
        ++events_;
        bytes_ += bytes;
        return true;
    }

    // An event taken by `enter` has been run, or failed.
    void leave(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        --events_;
        bytes_ -= bytes;
        if (half_free())
            freed_.notify_all();
    }

    // Nothing will deliver events any more: waiters go on, and later events are dropped.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        freed_.notify_all();
    }

  private:
    // An event of any size goes when nothing else is in flight.
    bool room() const { return events_ == 0 || (events_ < max_events && bytes_ < max_bytes); }
    bool half_free() const {
        return events_ == 0 || (events_ <= max_events / 2 && bytes_ <= max_bytes / 2);
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t events_ = 0;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

// The body of the function that hands one event to the page.
const std::string& emit_script() {
    static const std::string script = shell_script("emit.js");
    return script;
}

// A chosen folder as the system chooser prints one: its path ending in "/". The answer is
// trimmed of surrounding white space later, and the separator keeps a folder name's own
// trailing space out of reach of that trimming.
std::string folder_answer(std::string path) {
    if (!path.ends_with('/'))
        path += '/';
    return path;
}

// The world of the host's message handler: only the bridge's relay runs there, and only in
// documents of the launcher's own origin.
constexpr const char* bridge_world = "kivo-bridge";

// The main view's content: the bridge, for the launcher's own documents only, and the host's
// message handler in a world of its own.
Owned<WebKitUserContentManager> bridge_content() {
    Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "kivo",
                                                                           bridge_world);
    const char* const own_origin[] = {"kivo://localhost/*", nullptr};
    const Owned<WebKitUserScript, webkit_user_script_unref> bridge(webkit_user_script_new(
        shell_script("bridge.js").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_origin, nullptr));
    const Owned<WebKitUserScript, webkit_user_script_unref> relay(webkit_user_script_new_for_world(
        shell_script("relay.js").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, own_origin, nullptr));
    webkit_user_content_manager_add_script(content.get(), bridge.get());
    webkit_user_content_manager_add_script(content.get(), relay.get());
    return content;
}

// True for a response the view shows itself: of a type it can show, and not marked as a file
// to save.
bool shown_in_place(WebKitResponsePolicyDecision* decision) {
    if (webkit_response_policy_decision_is_mime_type_supported(decision) == FALSE)
        return false;
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(
        webkit_response_policy_decision_get_response(decision));
    const char* disposition =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (disposition == nullptr)
        return true;
    std::string kind(
        std::string_view(disposition).substr(0, std::string_view(disposition).find(';')));
    g_strstrip(kind.data());
    return g_ascii_strcasecmp(kind.c_str(), "attachment") != 0;
}

// Every download of `view`'s network session is cancelled as it starts, before a destination
// is chosen: WebKit's own choice is the Downloads folder (or the home), where it deletes a file
// of the same name. Should one get as far as choosing, it is refused there too.
void refuse_downloads(WebKitWebView* view) {
    constexpr const char* refusing_key = "kivo-refuses-downloads";
    WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
    if (session == nullptr || g_object_get_data(G_OBJECT(session), refusing_key) != nullptr)
        return;
    g_object_set_data(G_OBJECT(session), refusing_key, GINT_TO_POINTER(1));
    g_signal_connect(session, "download-started",
                     G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer) {
                         g_signal_connect(
                             download, "decide-destination",
                             G_CALLBACK(+[](WebKitDownload* refused, char*, gpointer) -> gboolean {
                                 webkit_download_cancel(refused);
                                 return TRUE;
                             }),
                             nullptr);
                         webkit_download_cancel(download);
                     }),
                     nullptr);
}

// One of the host's rules for where a view may go.
using NavigationRule = bool (WindowHost::*)(std::string_view url) const;

struct Navigation {
    const WindowHost& host;
    NavigationRule allowed;
};

// Refuses every navigation of `view` to a URL that `host`'s rule `allowed` refuses, and every
// new window.
void stay_within(WebKitWebView* view, const WindowHost& host, NavigationRule allowed) {
    g_signal_connect_data(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            // A response the view would not show goes nowhere: WebKit would download it.
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                if (shown_in_place(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                    return FALSE;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            const auto& rule = *static_cast<const Navigation*>(data);
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
                !(rule.host.*rule.allowed)(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }),
        new Navigation{host, allowed},
        [](gpointer data, GClosure*) { delete static_cast<Navigation*>(data); }, GConnectFlags(0));
}

// Takes every drag that enters `widget` before the web view sees it, and accepts none: a
// dropped file or link would otherwise be opened in place of the page.
void refuse_drops(GtkWidget* widget) {
    GtkDropTargetAsync* target = gtk_drop_target_async_new(nullptr, GdkDragAction(GDK_ACTION_ALL));
    g_signal_connect(
        target, "accept",
        G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop*, gpointer) -> gboolean { return TRUE; }),
        nullptr);
    const auto no_action = +[](GtkDropTargetAsync*, GdkDrop*, double, double,
                               gpointer) -> GdkDragAction { return GdkDragAction(0); };
    g_signal_connect(target, "drag-enter", G_CALLBACK(no_action), nullptr);
    g_signal_connect(target, "drag-motion", G_CALLBACK(no_action), nullptr);
    g_signal_connect(
        target, "drop",
        G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer) -> gboolean {
            gdk_drop_finish(drop, GdkDragAction(0));
            return TRUE;
        }),
        nullptr);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(target));
}

class WindowShell final : public WindowServices {
  public:
    WindowShell(WindowHost& host, const ShellOptions& options) : host_(host), options_(options) {}

    int run();

    // Called from workers.
    std::expected<void, std::string> copy_to_clipboard(const std::string& text) override;
    std::expected<std::optional<std::string>, std::string>
    choose_folder(const std::string& prompt) override;
    void open_game_window(const std::string& label, const std::string& url,
                          const std::string& title) override;
    void emit(std::string_view event, std::string payload) override;

  private:
    static void on_activate(GtkApplication* app, gpointer self);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);

    void activate();
    void create_context();
    WebKitWebView* new_view(WebKitUserContentManager* content, const char* label);
    GtkWindow* new_window(WebKitWebView* view, const char* title, int width, int height);
    void open_game_window_now(const std::string& label, const std::string& url,
                              const std::string& title);
    void stop(std::string message);
    void deliver(const std::string& event, const std::string& payload);

    WindowHost& host_;
    ShellOptions options_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GtkWindow* main_window_ = nullptr;
    WebKitWebView* main_view_ = nullptr;
    int status_ = 0;
    bool activated_ = false;
    bool renderer_chosen_ = false;

    // Events on their way to the page; closed once it is gone for good.
    InFlight in_flight_;
};

int WindowShell::run() {
    // The launcher page is flat 2D. GTK's cairo renderer draws it without creating a GL
    // context, which at start costs hundreds of milliseconds and tens of MiB of driver memory
    // (bench/README.md). A renderer the user chose wins.
    renderer_chosen_ = g_getenv("GSK_RENDERER") != nullptr;
    if (!renderer_chosen_)
        g_setenv("GSK_RENDERER", "cairo", TRUE);
    if (!gtk_init_check()) {
        const char* display = std::getenv("DISPLAY");
        std::cerr << "Start Kivo: cannot open display "
                  << (display != nullptr ? display : "(DISPLAY is not set)") << '\n';
        return 1;
    }
    app_ = gtk_application_new(icon_name, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // Nothing delivers events now: a worker waiting to send one goes on.
    in_flight_.close();
    return status_ != 0 ? status_ : status;
}

void WindowShell::stop(std::string message) {
    std::cerr << message << '\n';
    status_ = 1;
    g_application_quit(G_APPLICATION(app_));
}

void WindowShell::on_activate(GtkApplication*, gpointer self) {
    static_cast<WindowShell*>(self)->activate();
}

void WindowShell::activate() {
    if (activated_) {
        if (main_window_ != nullptr)
            gtk_window_present(main_window_);
        return;
    }
    activated_ = true;
    // Keep the application alive while set-up runs; no window exists yet.
    g_application_hold(G_APPLICATION(app_));
    auto failure = host_.set_up(*this);
    g_application_release(G_APPLICATION(app_));
    if (failure)
        return stop(std::move(*failure));

    create_context();

    const Owned<WebKitUserContentManager> content = bridge_content();
    main_view_ = new_view(content.get(), main_label);
    // The page draws nothing that needs the GPU: without accelerated compositing the web
    // process holds no GL context and no compositing layers. It never navigates, so there
    // is nothing for a back/forward cache to keep either.
    WebKitSettings* settings = webkit_web_view_get_settings(main_view_);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_signal_connect(content.get(), "script-message-with-reply-received::kivo",
                     G_CALLBACK(on_message), this);
    g_object_add_weak_pointer(G_OBJECT(main_view_), reinterpret_cast<gpointer*>(&main_view_));
    // The launcher window never leaves its own page: not by a link, a script, or a file or
    // link dropped on it.
    stay_within(main_view_, host_, &WindowHost::launcher_page);
    // The web process starts with the load: everything else here runs while it starts.
    webkit_web_view_load_uri(main_view_, "kivo://localhost/index.html");

    kivo_icons_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                     "/example/kivo/launcher/icons");
    gtk_window_set_default_icon_name(icon_name);
    main_window_ = new_window(main_view_, "Kivo", 1060, 740);
    gtk_widget_set_size_request(GTK_WIDGET(main_window_), 740, 520);
    refuse_drops(GTK_WIDGET(main_window_));
    g_object_add_weak_pointer(G_OBJECT(main_window_), reinterpret_cast<gpointer*>(&main_window_));
    // The page cannot come back once its window is gone, while game windows may keep the
    // launcher running.
    g_signal_connect_swapped(main_window_, "destroy",
                             G_CALLBACK(+[](InFlight* in_flight) { in_flight->close(); }),
                             &in_flight_);
    gtk_window_present(main_window_);
    // GTK read the renderer when the window was realized and keeps it for the process; the
    // games and builds the launcher starts get the environment the user gave it.
    if (!renderer_chosen_)
        g_unsetenv("GSK_RENDERER");
}

void WindowShell::create_context() {
    context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context_, "kivo", on_asset_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), "kivo");
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

WebKitWebView* WindowShell::new_view(WebKitUserContentManager* content, const char* label) {
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                     "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(label), g_free);
    // Neither the launcher page nor a game may open further windows.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Nor write files: no downloads, and no printing, whose dialog offers "Print to File".
    refuse_downloads(view);
    g_signal_connect(view, "print",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    return view;
}

GtkWindow* WindowShell::new_window(WebKitWebView* view, const char* title, int width, int height) {
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    // A page (or WebDriver ending its session) closing itself closes its window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_window_destroy), window);
    return GTK_WINDOW(window);
}

void WindowShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    // The scheme belongs to the whole web context: game windows must not read the page.
    if (webkit_uri_scheme_request_get_web_view(request) != self->main_view_ ||
        !self->host_.launcher_page(webkit_uri_scheme_request_get_uri(request))) {
        const Owned<GError, g_error_free> error(g_error_new_literal(
            G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Launcher access denied"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const Asset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
    std::optional<std::string> content;
    if (asset != nullptr)
        content = decompress(*asset);
    const bool found = content.has_value();
    if (!found)
        content = std::string("Not found");
    const auto size = static_cast<gint64>(content->size());
    const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(content->data(), content->size()));
    const Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const Owned<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404,
                                          found ? "OK" : "Not Found");
    const std::string content_type = found ? std::string(asset->content_type) : "text/plain";
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy).c_str());
    // Custom headers replace the response's own, so the type is repeated here.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean WindowShell::on_message(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    // This content manager belongs to the main view alone, so that view is the caller.
    WebKitWebView* view = self->main_view_;
    if (view == nullptr)
        return FALSE;

    const OwnedText text(jsc_value_to_json(message, 0));
    auto pending = std::make_shared<PendingReply>(
        PendingReply{Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
                         webkit_script_message_reply_ref(reply)),
                     Owned<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))))});
    // Which command the page asked for, and whether it may, is the host's to judge.
    self->host_.invoke(
        label_of(view), text != nullptr ? text.get() : "", [pending](WindowReply answer) {
            // JavaScript values may only be touched on the main thread, and they are released
            // there too: the answer takes them out of the shared holder.
            on_main_thread([pending, answer = std::move(answer)] {
                const PendingReply owned = std::move(*pending);
                if (answer) {
                    const Owned<JSCValue> value(
                        jsc_value_new_from_json(owned.context.get(), answer->c_str()));
                    webkit_script_message_reply_return_value(owned.reply.get(), value.get());
                } else {
                    webkit_script_message_reply_return_error_message(owned.reply.get(),
                                                                     answer.error().c_str());
                }
            });
        });
    return TRUE;
}

void WindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
    const Owned<WebKitApplicationInfo, webkit_application_info_unref> info(
        webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "Kivo");
    webkit_application_info_set_version(info.get(), 0, 4, 0);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                         return static_cast<WindowShell*>(shell)->main_view_;
                     }),
                     data);
}

std::expected<void, std::string> WindowShell::copy_to_clipboard(const std::string& text) {
    return await_main_thread<std::expected<void, std::string>>([text](auto promise) {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr)
            return promise->set_value(std::unexpected(std::string("Clipboard unavailable")));
        gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
        promise->set_value({});
    });
}

std::expected<std::optional<std::string>, std::string>
WindowShell::choose_folder(const std::string& prompt) {
    using Chosen = std::expected<std::optional<std::string>, std::string>;
    return await_main_thread<Chosen>([this, prompt](std::shared_ptr<std::promise<Chosen>> promise) {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(prompt.c_str(), main_window_,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* pending = new std::shared_ptr<std::promise<Chosen>>(std::move(promise));
        g_signal_connect(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<Chosen>>> answer(
                    static_cast<std::shared_ptr<std::promise<Chosen>>*>(data));
                // The chooser's one reference, taken over when it answers.
                const Owned<GtkNativeDialog> answered(dialog);
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    const Owned<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                    const OwnedText local(file != nullptr ? g_file_get_path(file.get()) : nullptr);
                    if (local != nullptr)
                        path = folder_answer(local.get());
                }
                (*answer)->set_value(std::move(path));
            }),
            pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void WindowShell::open_game_window(const std::string& label, const std::string& url,
                                   const std::string& title) {
    await_main_thread<void>([this, label, url, title](auto promise) {
        open_game_window_now(label, url, title);
        promise->set_value();
    });
}

void WindowShell::open_game_window_now(const std::string& label, const std::string& url,
                                       const std::string& title) {
    // An empty content manager of its own: no message handler, no bridge, no access.
    const Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
    WebKitWebView* view = new_view(content.get(), label.c_str());
    stay_within(view, host_, &WindowHost::game_page);
    GtkWindow* game = new_window(view, title.c_str(), 980, 740);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_window_present(game);
}

void WindowShell::emit(std::string_view event, std::string payload) {
    // The main thread never waits: it is the one that makes room.
    if (!in_flight_.enter(event.size() + payload.size(), !is_main_thread()))
        return;
    on_main_thread([this, event = std::string(event), payload = std::move(payload)] {
        deliver(event, payload);
    });
}

void WindowShell::deliver(const std::string& event, const std::string& payload) {
    const std::size_t bytes = event.size() + payload.size();
    // Events go to the bridge's own world, which only the launcher's documents have.
    WebKitWebView* view = main_view_;
    if (view == nullptr)
        return in_flight_.leave(bytes);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // WebKit reads the arguments but never sinks a floating reference: the variant is ours to
    // free, or every event would leak it.
    const Owned<GVariant, g_variant_unref> held(
        g_variant_ref_sink(g_variant_builder_end(&arguments)));
    struct Sent {
        InFlight& in_flight;
        std::size_t bytes;
    };
    webkit_web_view_call_async_javascript_function(
        view, emit_script().c_str(), -1, held.get(), bridge_world, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
            // Delivery failures are ignored: nobody could act on them.
            GError* error = nullptr;
            const Owned<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error));
            if (error != nullptr)
                g_error_free(error);
            sent->in_flight.leave(sent->bytes);
        },
        new Sent{in_flight_, bytes});
}

int run_module(WindowHost& host, const ShellOptions& options) {
    // Lives until the process ends: workers may still hold it while the process exits.
    auto* shell = new WindowShell(host, options);
    return shell->run();
}

}  // namespace

}  // namespace kivo::app::platform

extern "C" __attribute__((visibility("default"))) const kivo::app::platform::WindowModule*
kivo_window_module(void) {
    static const std::string version = kivo::app::platform::window_module_version();
    static const kivo::app::platform::WindowModule module{version.c_str(),
                                                          &kivo::app::platform::run_module};
    return &module;
}
