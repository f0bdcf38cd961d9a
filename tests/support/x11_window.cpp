// zozide_x11: a small X11 probe for the window tests.
//   zozide_x11 list         one line per mapped top-level window:
//                           id, transient-for id (0 for none), WxH+X+Y, title
//   zozide_x11 close ID     asks the window to close (WM_DELETE_WINDOW), as a
//                           window manager's close button does
// The display comes from DISPLAY.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/x11_title.hpp"

using zozide::test::title_of;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zozide_x11 list | close ID\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "zozide_x11: cannot open the display\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "list") {
        Window root = DefaultRootWindow(display), parent, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(display, root, &root, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            if (attributes.override_redirect) continue;
            Window transient = 0;
            XGetTransientForHint(display, children[i], &transient);
            std::printf("0x%lx\t0x%lx\t%dx%d+%d+%d\t%s\n", children[i], transient, attributes.width,
                        attributes.height, attributes.x, attributes.y, title_of(display, children[i]).c_str());
        }
        if (children) XFree(children);
    } else if (command == "close" && argc == 3) {
        Window window = std::strtoul(argv[2], nullptr, 0);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
    } else {
        std::fprintf(stderr, "usage: zozide_x11 list | close ID\n");
        return 2;
    }
    XCloseDisplay(display);
    return 0;
}
