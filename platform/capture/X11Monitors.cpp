/*
 * Turns the monitors XRandR reports into DisplayInfo entries whose ids stay the same from one
 * listing to the next. Each id is hashed from the monitor's name and the EDID of its first output,
 * so position and size don't affect it. Nothing is kept between calls.
 */
#include "capture/X11Monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>


namespace tolvan::capture {
namespace {

// Name-based UUIDs of displays live in this namespace.
const QUuid kDisplayNamespace("{6d1f2a4e-3b7c-5e90-a1d2-0c8b9f4e7a31}");

// The EDID of an output identifies the panel itself; virtual outputs have none.
QByteArray edidOf(Display *display, RROutput output) {
    // True looks the atom up without creating it, so None means no property of that name can exist
    // on the server.
    const Atom edid = XInternAtom(display, "EDID", True);
    if (edid == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    QByteArray result;
    // The length counts 32-bit units: at most 1024 bytes are read.
    if (XRRGetOutputProperty(display, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
        data) {
        if (format == 8) result = QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(count));
        XFree(data);
    }
    return result;
}

}  // namespace

std::vector<DisplayInfo> listX11Monitors(Display *display) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Version 1.4 gives 104 and is refused, 1.5 gives 105 and passes; XRRGetMonitors needs 1.5.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major * 100 + minor < 105) {
        return {};
    }
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::vector<DisplayInfo> result;
    int primary = -1;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo &m = monitors[i];
        if (m.width <= 0 || m.height <= 0) continue;
        DisplayInfo info;
        char *name = XGetAtomName(display, m.name);
        info.name = QString::fromUtf8(name ? name : "");
        if (name) XFree(name);
        info.bounds = QRect(m.x, m.y, m.width, m.height);
        const QByteArray panel = m.noutput > 0 ? edidOf(display, m.outputs[0]) : QByteArray();
        info.uuid = QUuid::createUuidV5(kDisplayNamespace, info.name.toUtf8() + '\0' + panel.toHex());
        // The id is the UUID's first 32 bits, with 0 mapped to 1 so that no display has id 0.
        info.id = info.uuid.data1 != 0 ? info.uuid.data1 : 1;
        // Indexes `result`, not `monitors`: if monitor 0 is skipped as empty and monitor 1 is
        // primary, this stores 0. Without a primary, the first entry becomes main.
        if (m.primary && primary < 0) primary = static_cast<int>(result.size());
        result.push_back(std::move(info));
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!result.empty()) result[static_cast<std::size_t>(primary < 0 ? 0 : primary)].isMain = true;
    return result;
}

}  // namespace tolvan::capture
