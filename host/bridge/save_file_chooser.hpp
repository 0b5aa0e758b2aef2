#pragma once

// Asking the user where to save a file, with the desktop's save dialog.

#include "quillaro/result.hpp"

#include <functional>
#include <optional>
#include <string>

namespace host {

class SaveFileChooser {
public:
    // The full path chosen, or nullopt when the user cancelled.
    using Done = std::function<void(quillaro::Result<std::optional<std::string>>)>;
    virtual ~SaveFileChooser() = default;
    // GUI thread; `done` is called once, on the GUI thread. `name` is the
    // file name suggested (a plain name, checked by the caller).
    virtual void choose(const std::string& title, const std::string& name, Done done) = 0;
};

}  // namespace host
