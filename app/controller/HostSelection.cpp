#include "controller/HostSelection.h"

#include <algorithm>

namespace tolvan::controller {

using protocol::HostConnectionState;
using protocol::OnlineHost;

namespace {
const OnlineHost *findIn(const std::vector<OnlineHost> &hosts, const protocol::Uuid &hostID) {
    const auto found =
        std::find_if(hosts.begin(), hosts.end(), [&](const OnlineHost &h) { return h.hostDeviceId == hostID; });
    return found == hosts.end() ? nullptr : &*found;
}
}  // namespace

void selectHost(RemoteSessionState &state, const protocol::Uuid &hostID) {
    const auto &lists = state.hostAvailability.value();
    if (const auto *online = findIn(lists.online, hostID)) {
        state.selectedHostID.set(hostID);
        state.statusMessage.set(QStringLiteral("Selected ") + QString::fromStdString(online->displayName) +
                                QLatin1Char('.'));
    } else if (const auto *offline = findIn(lists.offline, hostID)) {
        state.statusMessage.set(QString::fromStdString(offline->displayName) + QStringLiteral(" is offline."));
    } else {
        state.statusMessage.set(QStringLiteral("This Mac is no longer available."));
    }
}

bool canConnect(const RemoteSessionState &state) {
    const auto &selected = state.selectedHostID.value();
    if (!selected || !findIn(state.hostAvailability.value().online, *selected)) return false;
    if (state.busyHostIDs.value().contains(*selected)) return false;
    const auto kind = state.connectionState.value().kind();
    return kind != HostConnectionState::Kind::connecting && kind != HostConnectionState::Kind::reconnecting;
}

QString hostStatusText(const RemoteSessionState &state, const protocol::Uuid &hostID) {
    if (state.busyHostIDs.value().contains(hostID)) return QStringLiteral("Mac busy · In use on another device");
    const bool online = findIn(state.hostAvailability.value().online, hostID) != nullptr;
    if (online && !state.publiclyReachableHostIDs.value().contains(hostID)) {
        return QStringLiteral("Online · Direct connection");
    }
    return online ? QStringLiteral("Online") : QStringLiteral("Offline");
}

}  // namespace tolvan::controller
