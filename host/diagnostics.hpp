#pragma once

// The host's lines on its standard error, each starting with "quillaro-gui: ",
// and its one way to give up while starting. Never pass a request's
// parameters or a page message: they can carry the master password.

namespace host {

// Writes one line "quillaro-gui: <formatted text>".
[[gnu::format(printf, 1, 2)]] void warn(const char* format, ...);

// Ends the process with status 101 after the line "quillaro-gui: cannot start
// the GUI: <problem>". Safe before main() and before any library is set up.
[[noreturn]] void fail_start(const char* problem);

}  // namespace host
