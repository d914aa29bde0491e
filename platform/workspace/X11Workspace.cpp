#include "workspace/X11Workspace.h"

namespace tolvan::workspace {

X11Workspace::X11Workspace(QString displayName) : m_displayName(std::move(displayName)) {}

QCoro::Task<bool> X11Workspace::offersOverview(std::stop_token) { co_return false; }

QCoro::Task<bool> X11Workspace::showOverview(std::stop_token) { co_return false; }

}  // namespace tolvan::workspace
