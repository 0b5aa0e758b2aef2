#pragma once

// The program as one GtkApplication (application_id, identity.hpp): one instance
// per desktop session. A second launch raises the first window and ends; where
// no session bus exists the program runs on its own, as a plain GTK program.
//
// create() builds the chain from the page to the engine: the page queue, the
// bridge, the run observer in front of the runtime, and the notifications it
// feeds (these connect to the session bus in the background once the main
// loop runs). startup(), in the first instance only, builds the web context
// and the watchers of the desktop (session lock, colour scheme), which reach
// the page through the bridge as "host:…" events.

#include "bridge/bridge.hpp"
#include "bridge/page_queue.hpp"
#include "desktop/color_scheme.hpp"
#include "desktop/challenge_notifier.hpp"
#include "desktop/notification_channel.hpp"
#include "desktop/run_notifier.hpp"
#include "desktop/session_watch.hpp"
#include "gobject_ptr.hpp"
#include "quillaro/result.hpp"
#include "runtime.hpp"
#include "web_process_watch.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace host {

// Builds the application, shows the window and runs the main loop. Ends the
// process itself: 0 when the window is closed or another instance took the
// launch over, 101 with one line on standard error when the GUI cannot start.
int run();

class Application {
public:
    // Builds what comes before the GUI, in this order: the opener, the runtime
    // with the empty engine link state, the page queue, the per-launch key,
    // the notifications, the run observer and the command handler (the
    // bridge). Fails with a text.
    static quillaro::Result<std::unique_ptr<Application>> create();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers the instance and runs the main loop; the exit status. Fails
    // with a text when the application cannot register.
    quillaro::Result<int> run();

private:
    Application() = default;
    GApplication* g_application() const { return G_APPLICATION(app_.get()); }

    // Once, in the first instance only, before any activate().
    void startup();
    // At every launch: the first builds and shows the window, later ones
    // (a second start of the program) raise and focus it.
    void activate();
    void build_window();
    Caller caller() const;

    void load_ui();
    void show_error_view();

    static void on_startup(GApplication*, Application* self);
    static void on_activate(GApplication*, Application* self);
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      Application* self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     Application* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Application* self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, Application* self);
    static void on_view_close(WebKitWebView*, Application* self);
    static void on_view_destroy(GtkWidget*, Application* self);
    static void on_window_destroy(GtkWidget*, Application* self);

    std::shared_ptr<UrlOpener> opener_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<PageQueue> page_;
    std::string launch_key_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<NotificationChannel> notifications_;
    std::shared_ptr<RunNotifier> notifier_;
    std::shared_ptr<ChallengeNotifier> challenge_notifier_;
    std::shared_ptr<SessionWatch> session_;
    std::shared_ptr<ColorSchemeWatch> color_scheme_;
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitWebContext> context_;

    // GUI thread only. Both belong to GTK: the window to the toplevel list,
    // the view to the window; the pointers are cleared as they go.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebProcessWatch watch_;
    bool error_view_loading_ = false;
};

}  // namespace host
