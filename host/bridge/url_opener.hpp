#pragma once

// Opening a URL the page asked for with the desktop.

#include <optional>
#include <string>

namespace host {

// Opens an allowed URL with the desktop's handler; returns an error text on failure.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual std::optional<std::string> open(const std::string& url) = 0;
};

}  // namespace host
