#pragma once

// Opening a URL the page asked for with the desktop.

#include "quillaro/result.hpp"

#include <string>

namespace host {

// Opens an allowed URL with the desktop's handler; fails with a text.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual quillaro::Result<void> open(const std::string& url) = 0;
};

}  // namespace host
