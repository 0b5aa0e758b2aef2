/*
 * Turns open and reveal requests into desktop launches on the GUI thread. An open goes straight to
 * the handler given at construction, while a reveal first fetches the session bus, then calls the
 * file manager, and falls back to that same handler with the parent folder. `done` moves along
 * this chain and is called by whichever step ends it. Each waiting step keeps its data in a heap
 * `Call`, which its callback takes back and frees.
 */
#include "documents/launcher.hpp"

#include "gobject_ptr.hpp"
#include "gui_thread.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <utility>

namespace host {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
// The file manager may have to start first; it answers ShowItems at once after that.
constexpr int show_items_timeout_ms = 10'000;

// Names only the last path segment, so "/a/b/x.pdf" appears as x.pdf in German quotes. A null
// `error` is allowed and gives the generic text.
std::string failure_text(const std::string& path, const GError* error) {
    GCharPtr name(g_path_get_basename(path.c_str()));
    return std::string("\u201E") + name.get() +
           "\u201C konnte nicht geöffnet werden: " + (error ? error->message : "unbekannter Fehler");
}

// GIO's default handler for the file's type.
class GioDefaultHandler : public DefaultHandler {
public:
    void launch(const std::string& path, DocumentLauncher::Done done) override {
        GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        GCharPtr uri(g_file_get_uri(file.get()));
        // Without a display the context stays null, which GIO accepts.
        GdkDisplay* display = gdk_display_get_default();
        GObjectPtr<GAppLaunchContext> context(
            display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr);
        struct Call {
            std::string path;
            DocumentLauncher::Done done;
        };
        g_app_info_launch_default_for_uri_async(
            uri.get(), context.get(), nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GErrorPtr error;
                // The temporary made by `out` stores the GError in `error` when the condition has
                // been evaluated, so the message is ready for the line below.
                if (g_app_info_launch_default_for_uri_finish(result, out(error))) return call->done({});
                call->done(quillaro::failure(failure_text(call->path, error.get())));
            },
            new Call{path, std::move(done)});
    }
};

class RecordingHandler : public DefaultHandler {
public:
    explicit RecordingHandler(std::string log) : log_(std::move(log)) {}
    void launch(const std::string& path, DocumentLauncher::Done done) override {
        // Opened and closed for each launch, so the line is in the file before `done` runs and
        // earlier lines are kept.
        FILE* out = std::fopen(log_.c_str(), "a");
        if (!out) return done(quillaro::failure("Protokoll " + log_ + " kann nicht geschrieben werden."));
        std::fprintf(out, "open %s\n", path.c_str());
        std::fclose(out);
        done({});
    }

private:
    const std::string log_;
};

}  // namespace

DesktopDocumentLauncher::DesktopDocumentLauncher(std::shared_ptr<DefaultHandler> handler)
    : handler_(std::move(handler)) {}

void DesktopDocumentLauncher::open(const std::string& target, Done done) {
    // Holding `self` keeps the launcher alive until the GUI thread gets to this. The lambda is
    // mutable because a const capture of `done` could not be moved on.
    on_gui_thread([self = shared_from_this(), target, done = std::move(done)]() mutable {
        self->handler_->launch(target, std::move(done));
    });
}

void DesktopDocumentLauncher::reveal(const std::string& target, Done done) {
    on_gui_thread([self = shared_from_this(), target, done = std::move(done)]() mutable {
        struct Call {
            // A strong reference, as `show_items` still has to run on the launcher once the bus
            // answers.
            std::shared_ptr<DesktopDocumentLauncher> self;
            std::string target;
            Done done;
        };
        g_bus_get(
            G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                // The error is dropped on purpose: a null bus is passed on and makes `show_items`
                // open the folder.
                GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
                // A bus that goes away later must not end the program with it.
                if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
                call->self->show_items(bus.get(), call->target, std::move(call->done));
            },
            new Call{self, target, std::move(done)});
    });
}

// Asks the file manager to show the file selected in its folder; without a
// bus or file manager, or when it fails, the folder itself is opened.
void DesktopDocumentLauncher::show_items(GDBusConnection* bus, const std::string& target, Done done) {
    GCharPtr folder(g_path_get_dirname(target.c_str()));
    if (!bus) return handler_->launch(folder.get(), std::move(done));
    GObjectPtr<GFile> file(g_file_new_for_path(target.c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    // The closing null marks the end of the array for "^as" in the format below; the remaining "s"
    // takes the last argument.
    const char* uris[] = {uri.get(), nullptr};
    struct Call {
        std::shared_ptr<DesktopDocumentLauncher> self;
        // Kept for the fallback, since the local `folder` is freed when this method returns, long
        // before the answer.
        std::string folder;
        Done done;
    };
    g_dbus_connection_call(
        bus, file_manager_name, file_manager_path, file_manager_name, "ShowItems", g_variant_new("(^ass)", uris, ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            // Only the arrival of a reply counts, its content is not read. An error or the timeout
            // gives null and leads to the folder instead.
            if (reply) return call->done({});
            call->self->handler_->launch(call->folder, std::move(call->done));
        },
        new Call{shared_from_this(), folder.get(), std::move(done)});
}

std::shared_ptr<DefaultHandler> gio_default_handler() { return std::make_shared<GioDefaultHandler>(); }

std::shared_ptr<DefaultHandler> recording_handler(std::string log) {
    return std::make_shared<RecordingHandler>(std::move(log));
}

}  // namespace host
