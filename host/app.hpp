#pragma once

namespace host {

// Builds the application, shows the window and runs the main loop. Ends the
// process itself: 0 when the window is closed, 101 when the GUI cannot start.
int run();

}  // namespace host
