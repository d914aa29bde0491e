/*
 * Plays back scripted desktop readings, ignoring the displays passed in and counting each call,
 * including those answered from `reading`.
 */
#include "hostsession/testing/FakeSpaceCoordinator.h"

namespace tolvan::hostsession {

std::optional<std::vector<protocol::RemoteDesktop>> FakeSpaceCoordinator::desktops(
    const std::vector<protocol::RemoteDisplay> &) {
    ++readings;
    std::optional<std::vector<protocol::RemoteDesktop>> next = reading;
    if (!scripted.empty()) {
        next = std::move(scripted.front());
        scripted.pop_front();
    }
    return next;
}

}  // namespace tolvan::hostsession
