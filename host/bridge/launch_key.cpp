/*
 * Spells 16 bytes of kernel randomness as lowercase hex, high digit first, so byte 0x0a becomes
 * "0a".
 */
#include "bridge/launch_key.hpp"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

namespace host {

quillaro::Result<std::string> make_launch_key() {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so each round
        // asks only for the rest, behind what has arrived.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without the OS random source no key can be trusted.
            return quillaro::failure(std::string("cannot read the system's random source: ") + g_strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

}  // namespace host
