#include "hostsession/ScreenPublication.h"

#include "host/DisplayOrder.h"
#include "host/ErrorText.h"
#include "hostsession/ScreenPublicationError.h"
#include "log/Log.h"
#include "room/Room.h"

#include <algorithm>
#include <exception>

namespace tolvan::hostsession {

ScreenPublication::ScreenPublication(SessionState &state, host::HostOperations &host, const SessionPlatform &platform,
                                     HostDevices &devices, ScreenReceipts &receipts)
    : m_state(state), m_host(host), m_platform(platform), m_devices(devices), m_receipts(receipts) {}

QCoro::Task<std::uint32_t> ScreenPublication::refreshDisplayInventory(std::stop_token) {
    auto &state = m_state;
    const auto displays = m_platform.listDisplays ? m_platform.listDisplays() : std::vector<capture::DisplayInfo>{};
    if (displays.empty()) throw ScreenPublicationError(ScreenPublicationError::Case::noDisplay);

    std::set<std::uint32_t> ids;
    std::vector<protocol::RemoteDisplay> records;
    for (const auto &display : displays) {
        ids.insert(display.id);
        records.push_back(m_devices.remoteDisplay(display));
    }
    std::stable_sort(records.begin(), records.end(), host::displayOrder);
    state.displayIDs = std::move(ids);
    state.availableDisplays.set(std::move(records));
    m_devices.refreshDesktopInventory(true);
    qCInfo(log::hostInventory, "Local inventory: displays=%ld desktops=%ld",
           long(state.availableDisplays.value().size()), long(state.availableDesktops.value().size()));

    const auto active = state.activeDisplayID.value();
    if (active && state.displayIDs.contains(*active)) co_return *active;
    const auto main = std::find_if(displays.begin(), displays.end(), [](const auto &d) { return d.isMain; });
    co_return main != displays.end() ? main->id : displays.front().id;
}

QCoro::Task<> ScreenPublication::publishScreen(std::stop_token stop, std::uint32_t displayID) {
    auto &state = m_state;
    if (!state.displayIDs.contains(displayID)) co_return;
    const auto room = m_host.mediaRoom().current();
    const auto session = state.activeSessionId;
    // The capturer feeds tracks of its room, so it keeps the room alive as long as it lives.
    const std::shared_ptr<ScreenCapturer> capturer(m_platform.makeScreenCapturer(*room).release(),
                                                   [room](ScreenCapturer *c) { delete c; });
    const auto superseded = [&]() -> std::exception_ptr {
        if (stop.stop_requested()) return std::make_exception_ptr(async::Cancelled());
        if (!m_host.mediaRoom().isCurrent(room) || state.activeSessionId != session) {
            return std::make_exception_ptr(ScreenPublicationError(ScreenPublicationError::Case::superseded));
        }
        return nullptr;
    };

    const auto track = co_await capturer->start(stop, displayID);  // a failed start stops itself
    std::exception_ptr failure = superseded();
    std::optional<room::LocalTrackPublication> publication;
    if (!failure) {
        try {
            publication = co_await room->publishTrack(stop, track);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        failure = superseded();
        if (failure) co_await room->unpublishTrack(*publication);
    }
    if (failure) {
        co_await capturer->stop();
        std::rethrow_exception(failure);
    }

    const auto previousPublication = std::exchange(state.screenPublication, publication);
    const auto previousCapturer = state.fullDisplayCapturer;
    if (const auto controller = state.controllerIdentity()) {
        state.screenReceiptGate.emplace(*session, *controller, publication->sid);
        m_host.showConnection(protocol::HostConnectionState::connecting());
        m_receipts.startScreenReceiptWatchdog(*session);
    }
    state.fullDisplayCapturer = capturer;
    state.activeDisplayID.set(displayID);
    if (previousPublication) co_await room->unpublishTrack(*previousPublication);
    if (previousCapturer) co_await previousCapturer->stop();
    co_await m_devices.publishDisplayState(stop);
}

QCoro::Task<> ScreenPublication::refreshScreen(std::stop_token stop) {
    const auto displayID = co_await refreshDisplayInventory(stop);
    host::throwIfStopped(stop);
    if (!m_state.activeSessionId) co_return;
    if (m_state.activeSessionRoute != SessionRoute::direct) {
        co_await publishScreen(stop, displayID);
        co_return;
    }
    const auto tunnel = m_host.directPeerTunnel();
    if (!tunnel) co_return;
    const auto session = m_state.activeSessionId;
    co_await tunnel->startDirectScreenShare(stop, displayID);
    host::throwIfStopped(stop);
    if (m_state.activeSessionId == session) m_state.activeDisplayID.set(displayID);
}

}  // namespace tolvan::hostsession
