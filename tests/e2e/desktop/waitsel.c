// waitsel SELECTION [TIMEOUT_MS]: waits until the X selection has an owner and prints the owner's
// window id; exit status 1 when the time-out passes first, 2 without a display or XFixes. The
// desktop tests wait with it for the window manager (WM_S0) and the tray (_NET_SYSTEM_TRAY_S0).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    Display *display = XOpenDisplay(NULL);
    int eventBase, errorBase;
    if (argc < 2 || !display || !XFixesQueryExtension(display, &eventBase, &errorBase)) return 2;
    const Atom selection = XInternAtom(display, argv[1], False);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), selection, XFixesSetSelectionOwnerNotifyMask);
    // Asked after subscribing, so that an owner that comes in between is not missed.
    Window owner = XGetSelectionOwner(display, selection);
    struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
    const int timeout = argc > 2 ? atoi(argv[2]) : 10000;
    while (owner == None) {
        if (!XPending(display) && poll(&connection, 1, timeout) == 0) return 1;
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == eventBase + XFixesSelectionNotify)
            owner = ((XFixesSelectionNotifyEvent *)&event)->owner;
    }
    printf("0x%lx\n", owner);
    return 0;
}
