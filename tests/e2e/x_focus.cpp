// Moves the X server's keyboard focus for end-to-end tests, as another
// program or the user would; the test display has no window manager to ask.
//
//   x_focus none        gives the focus to no window at all
//   x_focus to NAME     gives it to the viewable top-level window named NAME
//   x_focus id NAME     prints that window's id (0x...), for other X tools
//
// Exits 0 once the server has taken the change, 1 when there is no display
// or no such window, 2 on a usage error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The viewable child of the root window named `name`, or None.
Window find_top_level(Display* display, const std::string& name) {
    Window root = DefaultRootWindow(display), parent = None, found = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        char* title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            if (name == title) found = children[i];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (!((verb == "none" && argc == 2) || ((verb == "to" || verb == "id") && argc == 3))) {
        std::fprintf(stderr, "usage: x_focus none | to NAME | id NAME\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_focus: cannot open the display\n");
        return 1;
    }
    int status = 0;
    if (verb == "none") {
        XSetInputFocus(display, None, RevertToNone, CurrentTime);
    } else if (Window window = find_top_level(display, argv[2])) {
        if (verb == "to")
            XSetInputFocus(display, window, RevertToNone, CurrentTime);
        else
            std::printf("0x%lx\n", window);
    } else {
        std::fprintf(stderr, "x_focus: no viewable window named %s\n", argv[2]);
        status = 1;
    }
    XSync(display, False);
    XCloseDisplay(display);
    return status;
}
