#pragma once

// Opening a document or folder with the desktop.

#include "quillaro/result.hpp"

#include <functional>
#include <string>

namespace host {

// Opens documents and folders that passed the check (see documents/gate.hpp)
// with the desktop. `done` may be called from any thread.
class DocumentLauncher {
public:
    using Done = std::function<void(quillaro::Result<void>)>;
    virtual ~DocumentLauncher() = default;
    // `target`: a resolved folder or document file inside the documents root.
    virtual void open(const std::string& target, Done done) = 0;
    // Shows the document file `target` selected in its folder.
    virtual void reveal(const std::string& target, Done done) = 0;
};

}  // namespace host
