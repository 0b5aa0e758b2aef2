#pragma once

// The program's names, each defined once: the executable's (also the prefix
// of every line the host writes to its standard error), the product's as the
// desktop shows it, and the application id (the GtkApplication's D-Bus name
// and the desktop entry's name).

namespace host {

inline constexpr const char* executable_name = "quillaro-gui";
inline constexpr const char* product_name = "Quillaro";
inline constexpr const char* application_id = "app.quillaro.Gui";

}  // namespace host
