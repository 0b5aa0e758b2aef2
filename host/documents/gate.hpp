#pragma once

// The check in front of opening a document for the page: only a folder, or a
// regular file of a document kind without the executable bit and with no
// second name (hard link), lying inside the documents root once every
// symbolic link is resolved. Pure file system reads; no GTK.

#include "quillaro/result.hpp"

#include <string>
#include <string_view>

namespace host {

// What may be opened: the fully resolved path, and whether it is a folder.
struct DocumentTarget {
    std::string path;
    bool folder = false;
};

// The file extensions of the documents the engine files (compared without case).
bool is_document_kind(std::string_view file_name);

// Checks `requested` (an absolute path as the engine reported it) against
// `root` (the documents root as the engine told the host). Returns the
// target, or fails with the German text that says why it is refused.
quillaro::Result<DocumentTarget> check_document(const std::string& root, const std::string& requested);

}  // namespace host
