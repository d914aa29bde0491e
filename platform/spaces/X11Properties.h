#pragma once
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef unsigned long Atom;

namespace tolvan::capture {
class X11Connection;
}

namespace tolvan::spaces {

// The 32-bit items of a window property of this type (Xlib hands them as longs); empty when the
// property or the window is not there or has another type.
std::vector<unsigned long> longProperty(Display *display, XID window, Atom property, Atom type);
// The NUL-separated strings of a window property of this type.
std::vector<std::string> stringsProperty(Display *display, XID window, Atom property, Atom type);
// The window manager's check window (EWMH: the root's _NET_SUPPORTING_WM_CHECK, naming a window
// that names itself), or 0 when no window manager is there. Clears the connection's error.
XID windowManagerWindow(capture::X11Connection &connection);

}  // namespace tolvan::spaces
