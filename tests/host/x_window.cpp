// Test helper for the X window of one process, found by its pid and UTF-8 title
// (other programs may show windows of the same title on the display):
//   x_window id <pid> "<title>"     prints the window id (0x...)
//   x_window close <pid> "<title>"  asks it to close, the way a window manager
//                                   does (a WM_DELETE_WINDOW client message)
//   x_window focused <pid> "<title>"  exits 0 when the keyboard focus is in it
//   x_window blur <pid> "<title>"     moves the keyboard focus to the root window
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

long pid_of(Display* d, Window w) {
    Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

Window find(Display* d, Window w, long pid, const std::string& title) {
    // GTK leaves _NET_WM_PID out when it believes it runs in a sandbox (a
    // /.flatpak-info file); such a window matches by its title alone.
    if (title_of(d, w) == title && (pid_of(d, w) == pid || pid_of(d, w) == -1)) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find(d, children[i], pid, title);
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Window w = find(d, DefaultRootWindow(d), std::stol(argv[2]), argv[3]);
    if (!w) {
        XCloseDisplay(d);
        return 1;
    }
    if (mode == "id") {
        std::printf("0x%lx\n", static_cast<unsigned long>(w));
        XCloseDisplay(d);
        return 0;
    }
    if (mode == "blur") {
        XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    if (mode == "focused") {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        // The focus may sit on a child of the top-level window.
        bool inside = false;
        while (focus && focus != PointerRoot && !inside) {
            inside = focus == w;
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d, focus, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (focus == root) break;
            focus = parent;
        }
        XCloseDisplay(d);
        return inside ? 0 : 1;
    }
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
    XCloseDisplay(d);
    return 0;
}
