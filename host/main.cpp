#include "app.hpp"
#include "diagnostics.hpp"

#include "engine_link/environment.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Threads started at once to see whether the system allows the program the
// threads it needs to come up (its own workers, GTK's and WebKit's, whose
// web process fails to start with fewer).
constexpr int thread_probe_count = 24;

// Runs before any library is initialised: WebKit's script engine starts a
// thread while it loads and crashes (SIGILL) when it cannot, before main()
// could report anything. Under a process limit that leaves no room, the
// program ends here instead, with one line and status 101.
void check_threads_can_start() {
    static pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&hold);
    pthread_t threads[thread_probe_count];
    int started = 0, error = 0;
    for (; started < thread_probe_count; ++started) {
        // Each probe waits for the lock, so they all exist at the same time.
        error = pthread_create(
            &threads[started], nullptr,
            [](void*) -> void* {
                pthread_mutex_lock(&hold);
                pthread_mutex_unlock(&hold);
                return nullptr;
            },
            nullptr);
        if (error) break;
    }
    pthread_mutex_unlock(&hold);
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    if (error) {
        char problem[256];
        std::snprintf(problem, sizeof problem, "the system allows no further threads (%s)", std::strerror(error));
        host::fail_start(problem);
    }
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const preinit_thread_check)() = check_threads_can_start;

// WebKit's own texts (a required field's validation bubble, the context menu)
// come from its message catalogue, in the languages of LANGUAGE, which the web
// process inherits. The page is German, so German goes first; the user's list
// follows. gettext ignores LANGUAGE under the plain C locale (no LANG, or one
// not installed), so the messages then use C.UTF-8, which is always there.
// Node.js reads neither for its messages, so the engine is unaffected.
void prefer_german_messages() {
    const char* user = std::getenv("LANGUAGE");
    if (user == nullptr || *user == '\0') {
        ::setenv("LANGUAGE", "de", 1);
    } else if (!(std::strncmp(user, "de", 2) == 0 && (user[2] == '\0' || user[2] == ':' || user[2] == '_'))) {
        ::setenv("LANGUAGE", ("de:" + std::string(user)).c_str(), 1);
    }
    const char* all = std::getenv("LC_ALL");
    const char* messages = std::setlocale(LC_MESSAGES, "");
    const bool plain = messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0;
    if (plain && (all == nullptr || *all == '\0')) ::setenv("LC_MESSAGES", "C.UTF-8", 1);
}

}  // namespace

int main() {
    // No core dumps: they would put the master password and credentials this
    // process passes on, and the engine's key, on disk. The limit (soft and
    // hard) is inherited by the engine and WebKit's processes started later.
    // The crash collectors fed through a pipe (systemd-coredump, apport)
    // honour it as well. PR_SET_DUMPABLE is left alone: it would also hide
    // /proc/<pid> from the desktop portal and other same-user peers that
    // identify the program through it.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A write to an engine that has exited must fail with EPIPE, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // WebKit's DMA-BUF renderer leaves the window blank on many NVIDIA and some
    // Wayland/Mesa stacks. Turn it off for this process before WebKit starts,
    // unless the user has set WebKit's variable (any value, 0 included). The
    // engine is not a WebKit process: it gets the user's environment as it was.
    engine_link::set_for_host_only("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    prefer_german_messages();
    return host::run();
}
