// The host command choose_save_file: the page asks where to save a file (a
// ZIP of documents, say) and gets the full path the user chose in the
// desktop's save dialog, or null when the user cancelled. The page names the
// dialog's title and the file name it suggests; the host shows nothing else
// of the page's.
#include "bridge/bridge.hpp"

#include <glib.h>

namespace host {

namespace {

using nlohmann::json;

constexpr const char* command = "choose_save_file";
constexpr size_t max_title = 200;
constexpr size_t max_name = 255;

quillaro::Result<std::string> text_arg(const json& args, const char* key) {
    const std::string invalid = std::string("invalid args `") + key + "` for command `" + command + "`: ";
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
        return quillaro::failure(invalid + "command " + command + " missing required key " + key);
    }
    if (!it->is_string()) return quillaro::failure(invalid + "type must be string, but is " + it->type_name());
    return it->get<std::string>();
}

bool has_control(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A plain file name: no folder part, not "." or "..", no control characters.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name.size() <= max_name && name != "." && name != ".." &&
           name.find('/') == std::string::npos && !has_control(name) &&
           g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

}  // namespace

void Bridge::use_save_file_chooser(std::shared_ptr<SaveFileChooser> chooser) { save_files_ = std::move(chooser); }

void Bridge::choose_save_file(const json& args, const Answer& to) {
    auto title = text_arg(args, "title");
    if (!title) return reply(to, quillaro::failure(title.error()));
    auto name = text_arg(args, "name");
    if (!name) return reply(to, quillaro::failure(name.error()));
    if (title->size() > max_title || has_control(*title)) {
        return reply(to, quillaro::failure("Ungültiger Titel für den Speichern-Dialog."));
    }
    if (!is_plain_name(*name)) return reply(to, quillaro::failure("Ungültiger Dateiname für den Speichern-Dialog."));
    if (!save_files_) return reply(to, quillaro::failure("Hier kann kein Speichern-Dialog gezeigt werden."));

    auto self = shared_from_this();
    save_files_->choose(*title, *name, [self, to](quillaro::Result<std::optional<std::string>> chosen) {
        if (!chosen) return self->reply(to, quillaro::failure(chosen.error()));
        self->succeed(to, chosen->has_value() ? json(**chosen) : json(nullptr));
    });
}

}  // namespace host
