#include "sandbox.hpp"

#include <unistd.h>

#include <fstream>

namespace host {
namespace {

// Reads a number from a /proc/sys file; absent or unreadable gives fallback.
long read_sysctl(const char* path, long fallback) {
    std::ifstream file(path);
    long value = fallback;
    if (file) file >> value;
    return file ? value : fallback;
}

}  // namespace

bool web_process_sandbox_available() {
    // The paths WebKit itself runs the two helpers from.
    if (access("/usr/bin/bwrap", X_OK) != 0 || access("/usr/bin/xdg-dbus-proxy", X_OK) != 0) return false;
    if (read_sysctl("/proc/sys/user/max_user_namespaces", 1) <= 0) return false;
    // Debian kernels can forbid user namespaces to unprivileged users.
    if (geteuid() != 0 && read_sysctl("/proc/sys/kernel/unprivileged_userns_clone", 1) == 0) return false;
    // Newer Ubuntu kernels restrict them through AppArmor unless a profile allows it.
    if (read_sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", 0) != 0) return false;
    return true;
}

}  // namespace host
