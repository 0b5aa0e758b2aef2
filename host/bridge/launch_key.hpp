#pragma once

// The key every page message must carry, drawn once per launch.

#include "quillaro/result.hpp"

#include <string>

namespace host {

// The per-launch key: 32 hex digits (128 bits) from the OS random source; fails
// with the reason it could not be drawn.
quillaro::Result<std::string> make_launch_key();

}  // namespace host
