#pragma once

// Reading a page message before it is trusted: lone UTF-16 surrogates that the
// page's JSON writer emits, and the parts of a call that can be read even when
// its body cannot (nested too deeply, cut off), so that the call is answered.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The JSON text with every "\uXXXX" escape of a lone surrogate (one not part
// of a high-low pair) replaced by "\ufffd"; everything else unchanged.
std::string replace_lone_surrogates(std::string_view json_text);

// The top-level members of a call object that could be read, and whether the
// whole text is one JSON value within the nesting limit.
struct CallEnvelope {
    std::optional<std::string> key;
    std::optional<std::string> cmd;
    std::optional<uint32_t> callback;
    std::optional<uint32_t> error;
    bool is_object = false;
    bool complete = false;     // the text parsed to its end
    bool too_deep = false;     // some array or object lies deeper than the limit
    std::string too_deep_arg;  // the member of "args" that does, if any
};

// Reads the envelope without building the value, so that no depth of nesting
// can exhaust the stack.
CallEnvelope read_call_envelope(std::string_view json_text, std::size_t nesting_limit);

}  // namespace host
