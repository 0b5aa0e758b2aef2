#pragma once

#include "quillaro/result.hpp"

#include <string>

namespace engine_link {

// Owns one file descriptor and closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The parent's ends of a started engine's three standard streams.
struct EngineStreams {
    UniqueFd input;   // write end of the engine's stdin
    UniqueFd output;  // read end of its stdout
    UniqueFd error;   // read end of its stderr
};

// Starts "node <script> rpc" with all three standard streams piped. The child
// is reaped in the background once it exits; nobody waits for it otherwise.
// Fails with "Konnte Node nicht starten (<script>): <the OS error>".
quillaro::Result<EngineStreams> spawn_engine(const std::string& script);

}  // namespace engine_link
