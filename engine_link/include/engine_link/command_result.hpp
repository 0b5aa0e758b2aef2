#pragma once

#include "quillaro/result.hpp"

#include <nlohmann/json.hpp>

namespace engine_link {

// The outcome of a host command: a JSON value, or one human-readable text.
using CommandResult = quillaro::Result<nlohmann::json>;

}  // namespace engine_link
