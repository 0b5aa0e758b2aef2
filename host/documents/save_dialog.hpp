#pragma once

// The desktop's save dialog for the page's "choose_save_file": GTK's native
// file chooser, which goes through the desktop portal when the program runs
// sandboxed. It asks before a file is replaced.

#include "bridge/save_file_chooser.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace host {

// `parent` gives the window the dialog belongs to (may be null).
std::shared_ptr<SaveFileChooser> native_save_dialog(std::function<GtkWindow*()> parent);

// For the test build: answers every question with `path` without showing a
// dialog (an empty `path` cancels), and appends "save <title>|<name>" to
// the file `log` when given.
std::shared_ptr<SaveFileChooser> fixed_save_answer(std::string path, std::string log);

}  // namespace host
