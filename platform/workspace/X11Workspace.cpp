#include "workspace/X11Workspace.h"

#include "async/OneShot.h"
#include "capture/X11Connection.h"
#include "spaces/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

namespace tolvan::workspace {
namespace {

bool toggleShowingDesktop(const QString &displayName) {
    const auto connection = capture::X11Connection::open(displayName);
    if (!connection) return false;
    Display *d = connection->display();
    const Window root = DefaultRootWindow(d);
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
    const Atom showing = XInternAtom(d, "_NET_SHOWING_DESKTOP", False);

    if (spaces::windowManagerWindow(*connection) == None) return false;
    const auto atoms = spaces::longProperty(d, root, supported, XA_ATOM);
    if (std::find(atoms.begin(), atoms.end(), showing) == atoms.end()) return false;

    const auto now = spaces::longProperty(d, root, showing, XA_CARDINAL);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = showing;
    event.xclient.format = 32;
    event.xclient.data.l[0] = !now.empty() && now.front() != 0 ? 0 : 1;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return connection->syncError() == 0 && !connection->broken();
}

}  // namespace

X11Workspace::X11Workspace(QString displayName) : m_displayName(std::move(displayName)) {
    m_requests.setMaxThreadCount(1);
}

X11Workspace::~X11Workspace() { m_requests.waitForDone(); }

QCoro::Task<bool> X11Workspace::showOverview(std::stop_token stop) {
    const async::OneShot<bool> done;
    m_requests.start([done, name = m_displayName] { done.complete(toggleShowingDesktop(name)); });
    co_return co_await done.wait(stop);
}

}  // namespace tolvan::workspace
