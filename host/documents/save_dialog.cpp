/*
 * Answers the question where to save a file, either by asking the user or with a fixed reply. Both
 * choosers report through `done` in the same way: a path, an empty optional for a cancelled
 * question, or a failure. The native dialog answers later, from its response signal, whereas the
 * fixed one calls `done` before `choose` returns.
 */
#include "documents/save_dialog.hpp"

#include "gobject_ptr.hpp"

#include <cstdio>
#include <utility>

namespace host {

namespace {

class NativeSaveDialog : public SaveFileChooser {
public:
    explicit NativeSaveDialog(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    void choose(const std::string& title, const std::string& name, Done done) override {
        // One question at a time: a second would hide behind the first.
        if (open_) return done(quillaro::failure("Ein Speichern-Dialog ist schon offen."));
        // The parent is asked for anew at each question, and an empty function counts as no
        // parent. The reference returned here is ours and is held by no owner until the response
        // handler takes it.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent_ ? parent_() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Without a configured documents folder, GTK picks the starting folder itself.
        if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
            gtk_file_chooser_set_current_folder(chooser, documents);
        }
        gtk_file_chooser_set_current_name(chooser, name.c_str());
        // Patterns are matched with regard to case, hence the two spellings. The filter only
        // narrows what is listed: the chosen name is passed on as it is, with no extension added.
        GtkFileFilter* zip = gtk_file_filter_new();
        gtk_file_filter_set_name(zip, "ZIP-Dateien");
        gtk_file_filter_add_pattern(zip, "*.zip");
        gtk_file_filter_add_pattern(zip, "*.ZIP");
        gtk_file_chooser_add_filter(chooser, zip);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

        // Set before the dialog shows and cleared only by its response, so a `choose` in between
        // is refused.
        open_ = true;
        struct Pending {
            NativeSaveDialog* self;
            Done done;
        };
        connect_response(dialog, new Pending{this, std::move(done)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

private:
    // A template because `Pending` is local to `choose` and can't be named here.
    template <typename P>
    static void connect_response(GtkFileChooserNative* dialog, P* pending) {
        g_signal_connect_data(dialog, "response",
                              G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                                  // The connection has no destroy function, so the handler frees
                                  // the data itself. That relies on one response per dialog, which
                                  // holds because the dialog is released here too.
                                  std::unique_ptr<P> call(static_cast<P*>(data));
                                  // The dialog is not needed past its answer.
                                  GObjectPtr<GtkNativeDialog> owned(native);
                                  // Cleared before `done` is called, so that `done` may ask the
                                  // next question at once.
                                  call->self->open_ = false;
                                  // Closing the dialog counts as cancelling too: whatever is not
                                  // an accept gives the empty optional, not a failure.
                                  if (response != GTK_RESPONSE_ACCEPT) return call->done(std::optional<std::string>());
                                  GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)));
                                  if (!path)
                                      return call->done(quillaro::failure("Der gewählte Ort ist keine lokale Datei."));
                                  call->done(std::optional<std::string>(path.get()));
                              }),
                              pending, nullptr, static_cast<GConnectFlags>(0));
    }

    const std::function<GtkWindow*()> parent_;
    bool open_ = false;
};

class FixedSaveAnswer : public SaveFileChooser {
public:
    FixedSaveAnswer(std::string path, std::string log) : path_(std::move(path)), log_(std::move(log)) {}

    void choose(const std::string& title, const std::string& name, Done done) override {
        // Written before the answer goes out. A log that can't be opened is passed over and the
        // answer stays the same.
        if (!log_.empty()) {
            if (FILE* f = std::fopen(log_.c_str(), "a")) {
                std::fprintf(f, "save %s|%s\n", title.c_str(), name.c_str());
                std::fclose(f);
            }
        }
        if (path_.empty()) return done(std::optional<std::string>());
        done(std::optional<std::string>(path_));
    }

private:
    const std::string path_;
    const std::string log_;
};

}  // namespace

std::shared_ptr<SaveFileChooser> native_save_dialog(std::function<GtkWindow*()> parent) {
    return std::make_shared<NativeSaveDialog>(std::move(parent));
}

std::shared_ptr<SaveFileChooser> fixed_save_answer(std::string path, std::string log) {
    return std::make_shared<FixedSaveAnswer>(std::move(path), std::move(log));
}

}  // namespace host
