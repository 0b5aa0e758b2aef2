#pragma once

#include "bridge/url_opener.hpp"

namespace host {

// Opens URLs with xdg-open from PATH: argv only (no shell), detached, and
// reaped by GLib's intermediate child.
class DesktopOpener : public UrlOpener {
public:
    quillaro::Result<void> open(const std::string& url) override;
};

}  // namespace host
