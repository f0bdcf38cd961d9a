// zozide-x11-type TITLE TEXT: waits (at most 20 s) for a top-level window
// titled TITLE on $DISPLAY, gives it the keyboard focus, presses Ctrl+L (the
// GTK file chooser's location field) and types TEXT through the XTest
// extension, then Return, until the window closes. The end-to-end tests drive the
// GTK file chooser with it: there is no window manager under Xvfb to focus it.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <string>

#include "support/x11_title.hpp"

namespace {

Window find(Display* display, const std::string& title)
{
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes at{};
        if (XGetWindowAttributes(display, children[i], &at) && at.map_state == IsViewable &&
            zozide::test::title_of(display, children[i]) == title)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

void key(Display* display, KeySym sym, KeySym modifier = NoSymbol)
{
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return;
    // Upper-case letters and the shifted signs sit on the shift level of their key.
    const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode modifier_code = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
    if (modifier_code) XTestFakeKeyEvent(display, modifier_code, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
    if (modifier_code) XTestFakeKeyEvent(display, modifier_code, False, CurrentTime);
    XSync(display, False);
}

// True once `window` is unmapped or destroyed, waiting for that until `until`.
bool gone(Display* display, Window window, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if ((event.type == UnmapNotify && event.xunmap.window == window) ||
                (event.type == DestroyNotify && event.xdestroywindow.window == window))
                return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zozide-x11-type TITLE TEXT\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "zozide-x11-type: no display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    Window window = 0;
    while (!(window = find(display, argv[1]))) {
        // Wait for the next change of the top-level windows, bounded.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now())
                .count();
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 200))) < 0) {
            std::fprintf(stderr, "zozide-x11-type: no window titled \"%s\"\n", argv[1]);
            return 1;
        }
    }
    // The chooser may drop keys while it settles (its location field is
    // filled in after the folder loads), so the path is typed again until the
    // dialog goes away, bounded by the same limit.
    XSelectInput(display, window, StructureNotifyMask);
    for (;;) {
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        key(display, XK_l, XK_Control_L);  // the location field
        key(display, XK_a, XK_Control_L);  // replaces whatever it holds
        for (const char* c = argv[2]; *c; ++c) {
            // The keysym of a printable ASCII character is its code.
            key(display, static_cast<KeySym>(static_cast<unsigned char>(*c)));
        }
        key(display, XK_Return);
        if (gone(display, window,
                 std::min(limit, std::chrono::steady_clock::now() + std::chrono::seconds(2))))
            break;
        if (std::chrono::steady_clock::now() >= limit) {
            std::fprintf(stderr, "zozide-x11-type: \"%s\" stayed open\n", argv[1]);
            return 1;
        }
    }
    XCloseDisplay(display);
    return 0;
}
