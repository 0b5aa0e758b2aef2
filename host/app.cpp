#include "app.hpp"

#include "a11y/announcer.hpp"
#include "a11y/focus_stop.hpp"
#include "bridge/launch_key.hpp"
#include "bridge/opener.hpp"
#include "bridge/script_reply.hpp"
#include "bridge/scripts.hpp"
#include "diagnostics.hpp"
#include "documents/launcher.hpp"
#include "documents/save_dialog.hpp"
#include "identity.hpp"
#include "runs/run_observer.hpp"
#include "sandbox.hpp"
#include "ui_origin.hpp"
#include "ui_origin_scheme.hpp"
#include "web_settings.hpp"
#include "window_icon.hpp"
#include "window_keys.hpp"

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

namespace host {

namespace {

constexpr const char* window_title = "Quillaro \u00B7 Tuka";
constexpr int default_width = 960, default_height = 720;
constexpr int min_width = 720, min_height = 540;
#ifdef QUILLARO_WEBDRIVER
constexpr bool automation = true;
// Driven by WebDriver: never hands a launch to another instance.
constexpr GApplicationFlags application_flags = G_APPLICATION_NON_UNIQUE;
#else
constexpr bool automation = false;
constexpr GApplicationFlags application_flags = G_APPLICATION_DEFAULT_FLAGS;
#endif

// Shown when the web process ended twice within a few seconds. It needs no
// engine call and no file of the UI; its button loads the UI again (the
// document's base address is the UI's root).
constexpr const char* error_view_html = R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>Quillaro</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { font-family: -apple-system, system-ui, sans-serif; background: #f6f7f9; color: #1c1d1f;
         display: flex; align-items: center; justify-content: center; }
  main { max-width: 32rem; padding: 2rem; text-align: center; }
  h1 { font-size: 1.4rem; margin: 0 0 .75rem; }
  p { margin: 0 0 1.5rem; line-height: 1.5; color: #4b5563; }
  button { font: inherit; padding: .6rem 1.4rem; border: 0; border-radius: 6px; background: #2563eb;
           color: #fff; cursor: pointer; }
  button:focus-visible { outline: 3px solid #93c5fd; outline-offset: 2px; }
</style>
</head>
<body>
<main>
  <h1>Die Anzeige wurde unerwartet beendet</h1>
  <p>Sie ist zweimal kurz hintereinander abgestürzt. Der Hintergrundprozess läuft weiter.</p>
  <button id="reload" type="button" autofocus>Neu laden</button>
</main>
<script>
  document.getElementById('reload').addEventListener('click', () => location.replace(document.baseURI));
</script>
</body>
</html>
)";

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was terminated";
    }
    return "ended";
}

GdkPixbuf* window_icon() {
    static_assert(sizeof window_icon_rgba == std::size_t{window_icon_size} * window_icon_size * 4);
    return gdk_pixbuf_new_from_data(window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size, window_icon_size,
                                    window_icon_size * 4, nullptr, nullptr);
}

// Opens documents with the desktop's default handlers. The WebDriver build
// only records what it would open when QUILLARO_TEST_OPEN_LOG names a file.
std::shared_ptr<DocumentLauncher> document_launcher() {
#ifdef QUILLARO_WEBDRIVER
    if (const char* log = std::getenv("QUILLARO_TEST_OPEN_LOG"); log && *log) {
        return std::make_shared<DesktopDocumentLauncher>(recording_handler(log));
    }
#endif
    return std::make_shared<DesktopDocumentLauncher>(gio_default_handler());
}

// The save dialog of the window. The WebDriver build answers with the path
// QUILLARO_TEST_SAVE_PATH names instead (empty: cancelled) when it is set.
std::shared_ptr<SaveFileChooser> save_dialog(std::function<GtkWindow*()> parent) {
#ifdef QUILLARO_WEBDRIVER
    if (const char* path = std::getenv("QUILLARO_TEST_SAVE_PATH")) {
        const char* log = std::getenv("QUILLARO_TEST_OPEN_LOG");
        return fixed_save_answer(path, log ? log : "");
    }
#endif
    return native_save_dialog(std::move(parent));
}

#ifdef QUILLARO_WEBDRIVER
struct Automation {
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, WebKitWebView** view) { return *view; }
    static void on_started(WebKitWebContext*, WebKitAutomationSession* session, WebKitWebView** view) {
        GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
        webkit_application_info_set_name(info.get(), executable_name);
        webkit_application_info_set_version(info.get(), 0, 1, 0);
        webkit_automation_session_set_application_info(session, info.get());
        connect_signal(session, "create-web-view", on_create_web_view, view);
    }
};
#endif

}  // namespace

quillaro::Result<std::unique_ptr<Application>> Application::create() {
    std::unique_ptr<Application> app(new Application());
    app->opener_ = std::make_shared<DesktopOpener>();
    auto runtime = Runtime::start();
    if (!runtime) return quillaro::failure(runtime.error());
    app->runtime_ = *std::move(runtime);
    app->page_ = PageQueue::create();
    auto key = make_launch_key();
    if (!key) return quillaro::failure(key.error());
    app->launch_key_ = *std::move(key);
    // Finished runs, and a bank's question a run waits on, are announced
    // while the window is in the background.
    app->notifications_ = NotificationChannel::create();
    app->notifier_ = RunNotifier::create(app->notifications_);
    app->challenge_notifier_ = ChallengeNotifier::create(app->notifications_);
    auto observed = std::make_shared<RunObserver>(
        app->runtime_,
        RunObserver::Listeners{[n = app->challenge_notifier_](const std::string& name, const nlohmann::json& payload) {
                                   n->post(name, payload);
                               },
                               [n = app->notifier_](const RunSummary& summary) { n->post(summary); }});
    app->bridge_ = std::make_shared<Bridge>(app->launch_key_, app->page_, observed, app->opener_, document_launcher());
    // The save dialog belongs to the window while there is one.
    app->bridge_->use_save_file_chooser(
        save_dialog([a = app.get()] { return a->window_ ? GTK_WINDOW(a->window_) : nullptr; }));
    return app;
}

quillaro::Result<int> Application::run() {
    app_ = adopt(gtk_application_new(application_id, application_flags));
    connect_signal(app_.get(), "startup", on_startup, this);
    connect_signal(app_.get(), "activate", on_activate, this);
    // Registered here rather than inside g_application_run, so that a failure
    // is reported like any other start-up failure. Without a session bus this
    // succeeds and the program runs on its own.
    GErrorPtr error;
    if (!g_application_register(g_application(), nullptr, out(error))) {
        return quillaro::failure(std::string("cannot register the application: ") +
                                 (error ? error->message : "unknown error"));
    }
    // In a second instance this only asks the first to activate, then returns 0.
    return g_application_run(g_application(), 0, nullptr);
}

void Application::on_startup(GApplication*, Application* self) { self->startup(); }
void Application::on_activate(GApplication*, Application* self) { self->activate(); }

void Application::startup() {
    // The program's own context, configured as a single local document viewer.
    context_.reset(create_web_context());
    WebKitWebContext* context = context_.get();
    webkit_web_context_set_automation_allowed(context, automation);
    if (web_process_sandbox_available()) webkit_web_context_set_sandbox_enabled(context, TRUE);
#ifdef QUILLARO_WEBDRIVER
    connect_signal(context, "automation-started", Automation::on_started, &view_);
#endif
    register_ui_origin(context);
    // Only the first instance watches the desktop: a locking session reaches
    // the page as "host:session-locked", and the page's light or dark look
    // follows the desktop's preference.
    session_ = SessionWatch::create([b = bridge_](const char* source) {
        b->emit("host:session-locked", {{"source", source}});
    });
    color_scheme_ = ColorSchemeWatch::create();
    // The page's "a11y:announce" {text} is spoken by a screen reader.
    bridge_->observe_page_events([this](const std::string& name, const nlohmann::json& payload) {
        if (name == "a11y:announce") announce(window_, announcement_text(payload));
    });
}

void Application::activate() {
    if (!window_) build_window();
    gtk_window_present(GTK_WINDOW(window_));
}

Caller Application::caller() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return Caller{std::string(main_window_label), uri && is_ui_origin_uri(uri)};
}

gboolean Application::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        Application* self) {
    // Every message is answered through its reply: with the call's answer, or
    // with null when the bridge drops it.
    ReplyRoute via = make_script_reply(reply, jsc_value_get_context(value), self->page_->document());
    if (!jsc_value_is_string(value)) {
        warn("bridge dropped a page message (not text)");
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(value));
    try {
        self->bridge_->receive(text ? text.get() : "", self->caller(), std::move(via));
    } catch (const std::exception&) {
        // Never lets an exception unwind through GLib. Its text may quote the
        // message, which can hold the master password: not logged.
        warn("bridge failed on a page message");
    }
    return TRUE;
}

// The main frame never leaves the UI origin. Links to web, mail and phone
// addresses that the user followed go to the desktop's handler instead.
gboolean Application::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       Application* self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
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
        if (auto opened = self->opener_->open(target); !opened) warn("%s", opened.error().c_str());
    }
    return TRUE;
}

void Application::on_load_changed(WebKitWebView*, WebKitLoadEvent event, Application* self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document has none of the old page's listener records, and
    // counts the host's batches afresh.
    self->bridge_->forget_listeners();
    self->page_->new_document();
    if (self->error_view_loading_) {
        self->error_view_loading_ = false;
    } else if (self->watch_.showing_error_view()) {
        // The error view's button loaded the UI again.
        self->watch_.reloaded_by_user(WebProcessWatch::Clock::now());
    }
}

void Application::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            Application* self) {
    // The page and its listeners are gone; the engine link stays as it is.
    self->bridge_->forget_listeners();
    switch (self->watch_.ended(WebProcessWatch::Clock::now())) {
        case WebProcessWatch::Action::load_ui:
            warn("the web process %s; loading the UI again", termination_text(reason));
            self->load_ui();
            break;
        case WebProcessWatch::Action::show_error_view:
            warn("the web process %s again; showing the error view", termination_text(reason));
            self->show_error_view();
            break;
        case WebProcessWatch::Action::nothing: warn("the web process %s again", termination_text(reason)); break;
    }
}

void Application::load_ui() {
    if (view_) webkit_web_view_load_uri(view_, std::string(ui_root_uri).c_str());
}

void Application::show_error_view() {
    if (!view_) return;
    error_view_loading_ = true;
    webkit_web_view_load_html(view_, error_view_html, std::string(ui_root_uri).c_str());
}

void Application::on_view_close(WebKitWebView*, Application* self) {
    if (self->window_) gtk_widget_destroy(self->window_);
}

void Application::on_view_destroy(GtkWidget*, Application* self) {
    // Answers and events queued in this main-loop turn must not reach a freed view.
    self->page_->detach();
    self->view_ = nullptr;
}

void Application::on_window_destroy(GtkWidget*, Application* self) { self->window_ = nullptr; }

void Application::build_window() {
    WebKitWebContext* context = context_.get();
    // The engine starts while the web view loads; the page's rpc_start takes it over.
    runtime_->start_engine_ahead();

    // The two injected scripts (top frame only) and the page-to-host channel.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string bridge = bridge_script(launch_key_);
    const std::string links(link_handler_script());
    for (const std::string* source : {&bridge, &links}) {
        GOwned<WebKitUserScript, webkit_user_script_unref> script(
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    connect_signal(content.get(), (std::string("script-message-with-reply-received::") + bridge_channel).c_str(),
                   on_bridge_message, this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), bridge_channel, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content.get(), "is-controlled-by-automation", automation, nullptr));
    configure_web_view(view_);
    page_->attach([view = view_](const std::string& script, PageQueue::ScriptDone done) {
        // The callback comes on the GUI thread once the page has run the script
        // (or could not: the web process gone, the page changed).
        auto* pending = new PageQueue::ScriptDone(std::move(done));
        webkit_web_view_evaluate_javascript(
            view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<PageQueue::ScriptDone> finished(static_cast<PageQueue::ScriptDone*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr) g_object_unref(value);
                if (error != nullptr) g_error_free(error);
                (*finished)();
            },
            pending);
    });
    connect_signal(view_, "decide-policy", on_decide_policy, this);
    connect_signal(view_, "load-changed", on_load_changed, this);
    connect_signal(view_, "web-process-terminated", on_web_process_terminated, this);
    connect_signal(view_, "close", on_view_close, this);
    connect_signal(GTK_WIDGET(view_), "destroy", on_view_destroy, this);

    window_ = gtk_application_window_new(app_.get());
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, window_title);
    gtk_window_set_default_size(window, default_width, default_height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, TRUE);
    GObjectPtr<GdkPixbuf> icon(window_icon());
    gtk_window_set_icon(window, icon.get());
    connect_signal(window_, "destroy", on_window_destroy, this);
    add_close_keys(app_.get(), GTK_APPLICATION_WINDOW(window_));
    notifications_->attach(window);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    hide_focus_stop(GTK_WIDGET(view_));
    load_ui();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

int run() {
    try {
        auto created = Application::create();
        if (!created) fail_start(created.error().c_str());
        auto& app = **created;

        g_set_prgname(executable_name);
        g_set_application_name(product_name);
        if (!gtk_init_check(nullptr, nullptr)) fail_start("GTK could not be initialised (no display available)");

        auto status = app.run();
        if (!status) fail_start(status.error().c_str());
        // The window is closed. The engine's tasks may still be waiting on its
        // streams; the process ends without stopping or waiting for them.
        std::fflush(nullptr);
        std::_Exit(*status);
    } catch (const std::bad_alloc&) {
        fail_start("out of memory");
    } catch (const std::exception& e) {
        fail_start(e.what());
    }
}

}  // namespace host
