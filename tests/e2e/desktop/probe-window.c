// probe-window: a window for the desktop test on the remote host's display, "Tolvan Probe" at
// (100, 100), 640 x 400, painted in four solid quarters (red and green above, yellow and blue
// below) that a screenshot of the viewer must show. It prints "mapped" once it is
// painted, "click <button> <x> <y>" for each button press, "key <text>" for each key press
// that types text and "control <key>" for each with Control held, one line each, flushed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>

static const unsigned long kColours[4] = {0xff0000, 0x00ff00, 0xffff00, 0x0000ff};

static void paint(Display *display, Window window, GC gc) {
    // Top left, top right, bottom left, bottom right.
    for (int i = 0; i < 4; ++i) {
        XSetForeground(display, gc, kColours[i]);
        XFillRectangle(display, window, gc, (i % 2) * 320, (i / 2) * 200, 320, 200);
    }
    XFlush(display);
}

int main(void) {
    Display *display = XOpenDisplay(NULL);
    if (!display) return 2;
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 640, 400, 0, 0, 0);
    XStoreName(display, window, "Tolvan Probe");
    XSizeHints hints = {.flags = PPosition | PSize | PMinSize | PMaxSize, .x = 100, .y = 100, .width = 640,
                        .height = 400, .min_width = 640, .min_height = 400, .max_width = 640, .max_height = 400};
    XSetWMNormalHints(display, window, &hints);
    XSelectInput(display, window, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, NULL);
    int announced = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0) {
            paint(display, window, gc);
            if (!announced) printf("mapped\n");
            announced = 1;
        } else if (event.type == ButtonPress) {
            printf("click %u %d %d\n", event.xbutton.button, event.xbutton.x, event.xbutton.y);
        } else if (event.type == KeyPress) {
            char text[32];
            KeySym symbol;
            const int n = XLookupString(&event.xkey, text, sizeof text - 1, &symbol, NULL);
            text[n > 0 ? n : 0] = '\0';
            if (event.xkey.state & ControlMask) {
                const char *name = XKeysymToString(symbol);
                printf("control %s\n", name ? name : "?");
            } else if (n > 0) {
                printf("key %s\n", text);
            }
        }
        fflush(stdout);
    }
}
