#pragma once

// The nesting bound for JSON text from outside (engine lines, page messages):
// the JSON library copies, compares and writes values recursively, so a line of
// a few hundred kilobytes of "[[[[…" would overflow a thread's stack. The engine
// link's line scanner and the bridge's page-message reader count the depth as
// they read and refuse text nested deeper than max_json_nesting before the
// library builds a value of it. (The tests state the same rule on its own in
// tests/support/json_nesting_within.hpp and hold both readers to it.)

#include <cstddef>

namespace quillaro {

// Far above what any request, reply, event or page message carries.
inline constexpr std::size_t max_json_nesting = 512;

}  // namespace quillaro
