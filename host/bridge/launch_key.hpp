#pragma once

// The key every page message must carry, drawn once per launch.

#include <string>

namespace host {

// The per-launch key: 32 hex digits (128 bits) from the OS random source, or
// the reason it could not be drawn.
struct LaunchKey {
    std::string key;
    std::string error;  // empty on success
};
LaunchKey make_launch_key();

}  // namespace host
