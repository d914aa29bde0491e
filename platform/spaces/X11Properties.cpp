/*
 * Copies window properties out of Xlib memory into standard containers. Both public readers share
 * one template that asks the server, checks type and format, hands the bytes to a callback and
 * then frees them, so a failed or mismatched read leaves an empty result. The window manager check
 * is two such reads: the root's property, then the same property on the window it names.
 */
#include "spaces/X11Properties.h"

#include "capture/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvan::spaces {
namespace {

// The property's bytes when it has this type and format.
template <class Take>
void readProperty(Display *display, XID window, Atom property, Atom type, int wantFormat, long length, Take take) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, length, False, type, &actualType, &format, &count, &after,
                           &data) != Success ||
        !data) {
        return;
    }
    // A type mismatch still returns Success, with the actual type filled in, so it has to be
    // caught here.
    if (actualType == type && format == wantFormat) take(data, count);
    XFree(data);
}

}  // namespace

std::vector<unsigned long> longProperty(Display *display, XID window, Atom property, Atom type) {
    std::vector<unsigned long> items;
    // Xlib counts the length in 32-bit units: 4096 items here, 65536 * 4 = 262144 bytes in
    // stringsProperty. A longer value is cut there.
    readProperty(display, window, property, type, 32, 4096, [&](const unsigned char *data, unsigned long count) {
        const auto *values = reinterpret_cast<const unsigned long *>(data);
        items.assign(values, values + count);
    });
    return items;
}

std::vector<std::string> stringsProperty(Display *display, XID window, Atom property, Atom type) {
    std::vector<std::string> strings;
    readProperty(display, window, property, type, 8, 65536, [&](const unsigned char *data, unsigned long count) {
        const std::string all(reinterpret_cast<const char *>(data), count);
        std::size_t at = 0;
        // "web\0mail\0chat" is cut at 0, 4 and 9, the last piece having no terminator. A trailing
        // NUL adds no string, but an empty name in the middle is kept, so later names keep their
        // index.
        while (at < all.size()) {
            const std::size_t end = all.find('\0', at);
            strings.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    });
    return strings;
}

XID windowManagerWindow(capture::X11Connection &connection) {
    Display *d = connection.display();
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto named = longProperty(d, DefaultRootWindow(d), check, XA_WINDOW);
    if (named.empty()) return 0;
    connection.clearError();  // the named window may be gone
    const auto self = longProperty(d, named.front(), check, XA_WINDOW);
    connection.clearError();
    return !self.empty() && self.front() == named.front() ? named.front() : 0;
}

}  // namespace tolvan::spaces
