#include "app.hpp"

#include "bridge/bridge.hpp"
#include "bridge/opener.hpp"
#include "bridge/scripts.hpp"
#include "runtime.hpp"
#include "sandbox.hpp"
#include "ui_origin.hpp"
#include "web_settings.hpp"
#include "window_icon.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {

namespace {

constexpr const char* product_name = "Quillaro";
constexpr const char* executable_name = "quillaro-gui";
constexpr const char* window_title = "Quillaro \u00B7 Tuka";
constexpr const char* window_label = "main";
constexpr int default_width = 960, default_height = 720;
constexpr int min_width = 720, min_height = 540;
#ifdef QUILLARO_WEBDRIVER
constexpr bool automation = true;
#else
constexpr bool automation = false;
#endif

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Answers and event deliveries for the page: one queue, drained by a single
// idle source on the GUI thread; whatever piled up runs as one script.
class ScriptQueue : public PageOutbox {
public:
    void attach(WebKitWebView* view) { view_ = view; }

    void answer(uint32_t callback, const nlohmann::json& value) override { push(answer_record(callback, value)); }
    void add_listener(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                      uint32_t handler) override {
        push(listen_record(event, event_id, target, handler));
    }
    void deliver(const std::string& event, const nlohmann::json& payload, const std::vector<uint64_t>& ids) override {
        push(deliver_record(event, payload, ids));
    }

private:
    void push(nlohmann::json record) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(record));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &ScriptQueue::drain, this, nullptr);
        }
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<ScriptQueue*>(data);
        nlohmann::json batch = nlohmann::json::array();
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->pending_);
            self->scheduled_ = false;
        }
        if (!self->view_ || batch.empty()) return G_SOURCE_REMOVE;
        const std::string script = batch_script(batch);
        webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    nlohmann::json pending_ = nlohmann::json::array();
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;  // GUI thread only
};

struct App {
    std::shared_ptr<UrlOpener> opener;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<ScriptQueue> page;
    std::shared_ptr<Bridge> bridge;
    std::string launch_key;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

Caller caller_of(App* app) {
    const char* uri = webkit_web_view_get_uri(app->view);
    return Caller{window_label, uri && is_ui_origin_uri(uri)};
}

void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* app = static_cast<App*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        std::fprintf(stderr, "quillaro-gui: bridge dropped a page message (not text)\n");
        return;
    }
    std::unique_ptr<gchar, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    try {
        app->bridge->receive(text ? text.get() : "", caller_of(app));
    } catch (const std::exception&) {
        // Never lets an exception unwind through GLib. Its text may quote the
        // message, which can hold the master password: not logged.
        std::fprintf(stderr, "quillaro-gui: bridge failed on a page message\n");
    }
}

void serve_origin(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto target = split_origin_uri(uri ? uri : "");
    OriginResponse answer = target && target->host == ui_host ? resolve_ui_request(target->path, ui_store())
                                                              : OriginResponse{404, "text/plain", "Not found"};

    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    // Also as a header, so fetch() in the page sees the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The main frame never leaves the UI origin. Links to web, mail and phone
// addresses that the user followed go to the desktop's handler instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* app = static_cast<App*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_ui_origin_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (opener_allows(target) && webkit_navigation_action_is_user_gesture(action)) {
        if (auto problem = app->opener->open(target)) std::fprintf(stderr, "quillaro-gui: %s\n", problem->c_str());
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has none of the old page's listener records.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->bridge->forget_listeners();
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (app->window) gtk_widget_destroy(app->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    static_cast<App*>(data)->window = nullptr;
    gtk_main_quit();
}

#ifdef QUILLARO_WEBDRIVER
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, executable_name);
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

GdkPixbuf* window_icon() {
    static_assert(sizeof window_icon_rgba == window_icon_size * window_icon_size * 4);
    return gdk_pixbuf_new_from_data(window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size, window_icon_size,
                                    window_icon_size * 4, nullptr, nullptr);
}

void build_window(App& app) {
    WebKitWebContext* context = create_web_context();  // lives as long as the process
    webkit_web_context_set_automation_allowed(context, automation);
    if (web_process_sandbox_available()) webkit_web_context_set_sandbox_enabled(context, TRUE);
#ifdef QUILLARO_WEBDRIVER
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
#endif

    // The UI origin: secure and CORS-enabled, so module scripts and fetch() work.
    const std::string scheme(ui_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_origin, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // The two injected scripts (top frame only) and the page-to-host channel.
    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string bridge = bridge_script(app.launch_key);
    const std::string links(link_handler_script());
    for (const std::string* source : {&bridge, &links}) {
        WebKitUserScript* script =
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content.get(), (std::string("script-message-received::") + bridge_channel).c_str(),
                     G_CALLBACK(on_bridge_message), &app);
    webkit_user_content_manager_register_script_message_handler(content.get(), bridge_channel);

    app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content.get(), "is-controlled-by-automation", automation, nullptr));
    configure_web_view(app.view);
    app.page->attach(app.view);
    g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load_changed), &app);
    g_signal_connect(app.view, "close", G_CALLBACK(on_view_close), &app);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(app.window);
    gtk_window_set_title(window, window_title);
    gtk_window_set_default_size(window, default_width, default_height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, TRUE);
    GRef<GdkPixbuf> icon(window_icon());
    gtk_window_set_icon(window, icon.get());
    g_signal_connect(app.window, "destroy", G_CALLBACK(on_window_destroy), &app);

    gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
    webkit_web_view_load_uri(app.view, std::string(ui_root_uri).c_str());
    gtk_widget_show_all(app.window);
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(app.view));
}

}  // namespace

int run() {
    // Built before the GUI, in this order: opener, runtime with the empty
    // RpcState, the command handler (the bridge) and the fixed description.
    auto app = std::make_unique<App>();
    app->opener = std::make_shared<DesktopOpener>();
    app->runtime = std::make_shared<Runtime>();
    app->page = std::make_shared<ScriptQueue>();
    app->launch_key = make_launch_key();
    app->bridge = std::make_shared<Bridge>(app->launch_key, app->page, app->runtime, app->opener);

    g_set_prgname(executable_name);
    g_set_application_name(product_name);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot start the GUI: GTK could not be initialised (no display available)\n",
                     executable_name);
        std::fflush(stderr);
        std::_Exit(101);
    }
    build_window(*app);
    gtk_main();

    // The window is closed. The engine's tasks may still be waiting on its
    // streams; the process ends without stopping or waiting for them.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace host
