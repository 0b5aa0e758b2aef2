#include "app.hpp"

#include "engine_link/environment.hpp"

#include <csignal>
#include <cstdlib>

int main() {
    // A write to an engine that has exited must fail with EPIPE, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // WebKit's DMA-BUF renderer leaves the window blank on many NVIDIA and some
    // Wayland/Mesa stacks. Turn it off for this process before WebKit starts,
    // unless the user has set WebKit's variable (any value, 0 included). The
    // engine is not a WebKit process: it gets the user's environment as it was.
    engine_link::set_for_host_only("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    return host::run();
}
