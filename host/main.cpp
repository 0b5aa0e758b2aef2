#include "app.hpp"

#include <csignal>

int main() {
    // A write to an engine that has exited must fail with EPIPE, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    return host::run();
}
