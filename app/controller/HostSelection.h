#pragma once
#include "controller/RemoteSessionState.h"

#include <QString>

namespace tolvan::controller {

// What the host picker and the dashboard ask of the host lists. Main thread only.

// Picks an online host; an offline or unknown id only says so in the status line. Never starts
// a connection.
void selectHost(RemoteSessionState &state, const protocol::Uuid &hostID);
// The selected host is online, not busy, and no connection is under way.
bool canConnect(const RemoteSessionState &state);
// The line under a host's name: busy, online (directly only, when it did not answer publicly),
// or offline.
QString hostStatusText(const RemoteSessionState &state, const protocol::Uuid &hostID);

}  // namespace tolvan::controller
