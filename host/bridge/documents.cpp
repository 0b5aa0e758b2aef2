// The host command open_document: the page names a document or folder by the
// path the engine reported; the host asks the engine itself for the documents
// root, never the page, and opens only what passes the check against it.
#include "bridge/bridge.hpp"
#include "documents/gate.hpp"

namespace host {

using engine_link::CommandResult;
using nlohmann::json;

void Bridge::open_document(const json& args, const Answer& to) {
    const json* path = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
    if (!path) {
        return reply(to, quillaro::failure(
                             "invalid args `path` for command `open_document`: command open_document missing required "
                             "key path"));
    }
    if (!path->is_string()) {
        return reply(to, quillaro::failure(std::string("invalid args `path` for command `open_document`: type "
                                                       "must be string, but is ") +
                                           path->type_name()));
    }
    bool reveal = false;
    if (auto it = args.find("reveal"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            return reply(to, quillaro::failure(std::string("invalid args `reveal` for command `open_document`: "
                                                           "type must be boolean, but is ") +
                                               it->type_name()));
        }
        reveal = it->get<bool>();
    }
    if (!documents_) return reply(to, quillaro::failure("Dokumente können hier nicht geöffnet werden."));

    auto self = shared_from_this();
    runner_->rpc_call(
        "documentsRoot", nullptr, [self, requested = path->get<std::string>(), reveal, to](CommandResult root) {
            if (!root.ok()) {
                return self->reply(to, quillaro::failure("Der Dokumentenordner ist nicht bekannt: " + root.error()));
            }
            if (!root.value().is_string() || root.value().get_ref<const std::string&>().empty()) {
                return self->reply(to, quillaro::failure("Der Dokumentenordner ist nicht bekannt: ungültige Antwort."));
            }
            auto checked = check_document(root.value().get<std::string>(), requested);
            if (!checked) return self->reply(to, quillaro::failure(checked.error()));
            const DocumentTarget& target = *checked;
            auto done = [self, to](const quillaro::Result<void>& opened) {
                if (!opened) return self->reply(to, quillaro::failure(opened.error()));
                self->succeed(to, nullptr);
            };
            // A folder has no folder of its own to be shown in: it is opened.
            if (reveal && !target.folder) {
                self->documents_->reveal(target.path, std::move(done));
            } else {
                self->documents_->open(target.path, std::move(done));
            }
        });
}

}  // namespace host
