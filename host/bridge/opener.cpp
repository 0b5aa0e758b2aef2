#include "bridge/opener.hpp"

#include "gobject_ptr.hpp"

#include <glib.h>

namespace host {

quillaro::Result<void> DesktopOpener::open(const std::string& url) {
    GCharPtr program(g_find_program_in_path("xdg-open"));
    if (!program) return quillaro::failure("Cannot open the URL: xdg-open was not found on PATH");
    gchar* argv[] = {program.get(), const_cast<gchar*>(url.c_str()), nullptr};
    GErrorPtr error;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the opener itself; other
    // descriptors (the engine's pipes) are closed in the child.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, out(error))) {
        return quillaro::failure(std::string("Cannot open the URL: ") + (error ? error->message : "spawn failed"));
    }
    return {};
}

}  // namespace host
