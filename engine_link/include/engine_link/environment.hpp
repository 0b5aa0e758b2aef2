#pragma once

// The engine inherits the environment the user started the host with. Variables
// that the host sets only for itself (for the web view, say) are kept from it.

namespace engine_link {

// Like setenv(name, value, 0): sets the variable unless the user has set it (to
// any value). When this call sets it, engines started later do not inherit it.
// Call it before other threads run, as setenv requires.
void set_for_host_only(const char* name, const char* value);

}  // namespace engine_link
