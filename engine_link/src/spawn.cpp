#include "spawn.hpp"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_;
};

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

std::variant<EngineStreams, int> spawn_engine(const std::string& script) {
    Pipe input, output, error;
    if (int e = make_pipe(input)) return e;
    if (int e = make_pipe(output)) return e;
    if (int e = make_pipe(error)) return e;

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return ENOMEM;
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), STDERR_FILENO)) return e;

    // An ignored signal stays ignored across exec, and the host ignores SIGPIPE;
    // the engine gets the default action back, and an empty signal mask whatever
    // the spawning thread had blocked.
    sigset_t empty_mask, default_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (int e = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals)) return e;
    if (int e = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return e;

    std::string program = "node";
    std::string rpc = "rpc";
    std::string script_arg = script;
    char* argv[] = {program.data(), script_arg.data(), rpc.data(), nullptr};

    // glibc reports a failed exec (e.g. "node" not on PATH) through the return value.
    pid_t pid = 0;
    if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ)) return e;

    reap_in_background(pid);
    // The child's ends close here (Pipe destructors); the parent keeps its own.
    return EngineStreams{std::move(input.write_end), std::move(output.read_end), std::move(error.read_end)};
}

}  // namespace engine_link
