#pragma once

// Hands a checked document or folder to the desktop: GIO's default handler
// for the file (which goes through the desktop portal when the program runs
// sandboxed), and for "show in folder" the file manager's
// org.freedesktop.FileManager1.ShowItems where that service exists. No shell
// and no program of our own choosing is ever started.

#include "bridge/document_launcher.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace host {

// How a launch is carried out: the default handler, or a recorder that only
// writes down what it would open (the test build).
class DefaultHandler {
public:
    virtual ~DefaultHandler() = default;
    // GUI thread; `done` is called on the GUI thread.
    virtual void launch(const std::string& path, DocumentLauncher::Done done) = 0;
};

class DesktopDocumentLauncher : public DocumentLauncher, public std::enable_shared_from_this<DesktopDocumentLauncher> {
public:
    explicit DesktopDocumentLauncher(std::shared_ptr<DefaultHandler> handler);

    void open(const std::string& target, Done done) override;
    void reveal(const std::string& target, Done done) override;

private:
    void show_items(GDBusConnection* bus, const std::string& target, Done done);

    const std::shared_ptr<DefaultHandler> handler_;
};

// GIO's default handler for the file's type.
std::shared_ptr<DefaultHandler> gio_default_handler();
// A handler that only appends "open <path>" to the file `log`, for the test
// build: tests see what would open without a viewer starting.
std::shared_ptr<DefaultHandler> recording_handler(std::string log);

}  // namespace host
