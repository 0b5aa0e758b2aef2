#pragma once

// The program as one GtkApplication (application_id, identity.hpp): one instance
// per desktop session. A second launch raises the first window and ends; where
// no session bus exists the program runs on its own, as a plain GTK program.
//
// Desktop services (session lock, notifications, …) hook in at startup(): the
// GApplication, its D-Bus connection and the bridge (for "host:…" events) are
// reachable from there.

#include "bridge/bridge.hpp"
#include "desktop/color_scheme.hpp"
#include "desktop/challenge_notifier.hpp"
#include "desktop/notification_channel.hpp"
#include "desktop/run_notifier.hpp"
#include "desktop/session_watch.hpp"
#include "gobject_ptr.hpp"
#include "page_queue.hpp"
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
    // with the empty engine link state, the command handler (the bridge) and
    // its per-launch key. Fails with a text.
    static quillaro::Result<std::unique_ptr<Application>> create();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers the instance and runs the main loop; the exit status. Fails
    // with a text when the application cannot register.
    quillaro::Result<int> run();

    GApplication* g_application() const { return G_APPLICATION(app_.get()); }
    Bridge& bridge() const { return *bridge_; }
    // The window once activate() built it; nullptr before and after.
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

private:
    Application() = default;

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
