#pragma once
// Include after any header whose names Xlib's macros (None, Bool, Status) would replace.
#include <X11/Xlib.h>

namespace tolvan::clipboard {

// Tells the client behind `request` that its answer is on `property` (None: refused).
inline void sendSelectionReply(Display *display, const XSelectionRequestEvent &request, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = property;
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent *>(&reply));
}

}  // namespace tolvan::clipboard
