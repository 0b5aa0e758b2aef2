#include "spawn.hpp"

#include "engine_link/environment.hpp"
#include "messages.hpp"

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace engine_link {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Names of the variables the host set for itself (see set_for_host_only).
std::mutex host_only_mutex;
std::vector<std::string> host_only_names;

// The environment for the engine: this process's, without the host's own variables.
std::vector<char*> engine_environment() {
    std::vector<std::string> hidden;
    {
        std::lock_guard lock(host_only_mutex);
        hidden = host_only_names;
    }
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool keep = true;
        for (const auto& name : hidden) {
            if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=') {
                keep = false;
            }
        }
        if (keep) entries.push_back(*entry);
    }
    entries.push_back(nullptr);
    return entries;
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

int make_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec, so no other child started by this process holds the engine's streams.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read_end = UniqueFd(fds[0]);
    pipe.write_end = UniqueFd(fds[1]);
    return 0;
}

// A posix_spawn object (file actions, attributes), set up and torn down with
// its own pair of functions.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { ok_ = Init(&object_) == 0; }
    ~SpawnObject() {
        if (ok_) Destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    bool ok() const { return ok_; }
    T* get() { return &object_; }

private:
    T object_;
    bool ok_;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Reaps the engine when it exits so it leaves no zombie. A plain thread outside
// the runtime: it only blocks in waitpid for this one child.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (...) {
        // Without a thread the child stays a zombie after it exits; the link works on.
    }
}

}  // namespace

void set_for_host_only(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;  // the user's value, passed on as it is
    ::setenv(name, value, 0);
    std::lock_guard lock(host_only_mutex);
    host_only_names.emplace_back(name);
}

quillaro::Result<EngineStreams> spawn_engine(const std::string& script) {
    const auto fail = [&](int error_number) {
        return quillaro::failure("Konnte Node nicht starten (" + quote_path(script) +
                                 "): " + os_error_text(error_number));
    };
    Pipe input, output, error;
    if (int e = make_pipe(input)) return fail(e);
    if (int e = make_pipe(output)) return fail(e);
    if (int e = make_pipe(error)) return fail(e);

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return fail(ENOMEM);
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO)) return fail(e);
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO))
        return fail(e);
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), STDERR_FILENO)) return fail(e);

    // An ignored signal stays ignored across exec, and the host ignores SIGPIPE;
    // the engine gets the default action back, and an empty signal mask whatever
    // the spawning thread had blocked.
    sigset_t empty_mask, default_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (int e = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask)) return fail(e);
    if (int e = ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals)) return fail(e);
    if (int e = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        return fail(e);

    std::string program = "node";
    std::string rpc = "rpc";
    std::string script_arg = script;
    char* argv[] = {program.data(), script_arg.data(), rpc.data(), nullptr};

    std::vector<char*> environment = engine_environment();

    // glibc reports a failed exec (e.g. "node" not on PATH) through the return value.
    pid_t pid = 0;
    if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environment.data())) {
        return fail(e);
    }

    reap_in_background(pid);
    // Calls write to the engine's input without waiting: a full pipe hands the
    // line to the input writer instead. The engine's own end stays blocking.
    const int flags = ::fcntl(input.write_end.get(), F_GETFL);
    if (flags >= 0) ::fcntl(input.write_end.get(), F_SETFL, flags | O_NONBLOCK);
    // The child's ends close here (Pipe destructors); the parent keeps its own.
    return EngineStreams{std::move(input.write_end), std::move(output.read_end), std::move(error.read_end)};
}

}  // namespace engine_link
