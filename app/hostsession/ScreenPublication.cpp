/*
 * Takes the platform's display listing into the session state, picks the display to share and puts
 * it on the session's route. A listing has to come first, because publishScreen ignores ids that
 * are not in displayIDs. The session and room can change at each suspension, so the code remembers
 * them beforehand and compares them afterwards. The shared state is replaced only once the new
 * track is published, and the old track goes last.
 */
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

namespace {

std::set<std::uint32_t> idsOf(const std::vector<capture::DisplayInfo> &displays) {
    std::set<std::uint32_t> ids;
    for (const auto &display : displays) ids.insert(display.id);
    return ids;
}

}  // namespace

QCoro::Task<std::uint32_t> ScreenPublication::refreshDisplayInventory(std::stop_token) {
    // Without a lister the empty list ends in the noDisplay error.
    co_return takeInventory(m_platform.listDisplays ? m_platform.listDisplays() : std::vector<capture::DisplayInfo>{});
}

std::uint32_t ScreenPublication::takeInventory(const std::vector<capture::DisplayInfo> &displays) {
    auto &state = m_state;
    // Thrown before any state is touched, so the earlier listing stays in force.
    if (displays.empty()) throw ScreenPublicationError(ScreenPublicationError::Case::noDisplay);

    std::vector<protocol::RemoteDisplay> records;
    for (const auto &display : displays) records.push_back(m_devices.remoteDisplay(display));
    std::stable_sort(records.begin(), records.end(), host::displayOrder);
    state.displayIDs = idsOf(displays);
    state.availableDisplays.set(std::move(records));
    m_devices.refreshDesktopInventory(true);
    qCInfo(log::hostInventory, "Local inventory: displays=%ld desktops=%ld",
           long(state.availableDisplays.value().size()), long(state.availableDesktops.value().size()));

    // With display 2 active and 1 (main) and 3 listed, this yields 1; with 2 still listed it
    // yields 2. If none is marked main, the first listed is taken.
    const auto active = state.activeDisplayID.value();
    if (active && state.displayIDs.contains(*active)) return *active;
    const auto main = std::find_if(displays.begin(), displays.end(), [](const auto &d) { return d.isMain; });
    return main != displays.end() ? main->id : displays.front().id;
}

QCoro::Task<> ScreenPublication::publishScreen(std::stop_token stop, std::uint32_t displayID) {
    auto &state = m_state;
    if (!state.displayIDs.contains(displayID)) co_return;
    const auto room = m_host.mediaRoom().current();
    const auto session = state.activeSessionId;
    // The capturer feeds tracks of its room, so it keeps the room alive as long as it lives.
    const std::shared_ptr<ScreenCapturer> capturer(m_platform.makeScreenCapturer(*room).release(),
                                                   [room](ScreenCapturer *c) { delete c; });
    // Returns the error instead of throwing it, so that the caller can clean up first. A requested
    // stop takes precedence over a changed session.
    const auto superseded = [&]() -> std::exception_ptr {
        if (stop.stop_requested()) return std::make_exception_ptr(async::Cancelled());
        if (!m_host.mediaRoom().isCurrent(room) || state.activeSessionId != session) {
            return std::make_exception_ptr(ScreenPublicationError(ScreenPublicationError::Case::superseded));
        }
        return nullptr;
    };

    const auto track = co_await capturer->start(stop, displayID);  // a failed start stops itself
    std::exception_ptr failure = superseded();
    // C++ allows no co_await inside a catch handler, so the error is kept and the capturer stopped
    // after it.
    std::optional<room::LocalTrackPublication> publication;
    if (!failure) {
        try {
            publication = co_await room->publishTrack(stop, track);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        // The session may have changed while the track was being published; the track is then
        // taken out of the room again.
        failure = superseded();
        if (failure) co_await room->unpublishTrack(*publication);
    }
    if (failure) {
        co_await capturer->stop();
        std::rethrow_exception(failure);
    }

    // From here to the new active display nothing suspends, so other main thread code does not see
    // the new publication with the old capturer. The old pair is held in locals for the teardown
    // below.
    const auto previousPublication = std::exchange(state.screenPublication, publication);
    const auto previousCapturer = state.fullDisplayCapturer;
    if (const auto controller = state.controllerIdentity()) {
        // The gate is bound to the sid of the new publication, so it is made anew for each one.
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
    co_await share(stop, displayID);
}

QCoro::Task<> ScreenPublication::followDisplayChange(std::stop_token stop) {
    if (m_state.availableDisplays.value().empty() || !m_platform.listDisplays) co_return;
    const auto displays = m_platform.listDisplays();
    // Compares ids only, so a new order or name of the same displays is no change. After a
    // noDisplay error the old ids remain, and the next call tries again.
    if (idsOf(displays) == m_state.displayIDs) co_return;
    const auto shared = m_state.activeDisplayID.value();
    const auto displayID = takeInventory(displays);
    // With 1 and 2 listed and 2 shared, losing 1 ends here, while losing 2 goes on to share 1.
    if (shared == displayID) co_return;
    co_await share(stop, displayID);
}

QCoro::Task<> ScreenPublication::share(std::stop_token stop, std::uint32_t displayID) {
    if (!m_state.activeSessionId) co_return;
    if (m_state.activeSessionRoute != SessionRoute::direct) {
        co_await publishScreen(stop, displayID);
        co_return;
    }
    const auto tunnel = m_host.directPeerTunnel();
    // Without a tunnel nothing is shared and no error is raised.
    if (!tunnel) co_return;
    const auto session = m_state.activeSessionId;
    co_await tunnel->startDirectScreenShare(stop, displayID);
    host::throwIfStopped(stop);
    // publishScreen sets the active display itself; on the tunnel it is set here, and only if the
    // session is still the one that asked.
    if (m_state.activeSessionId == session) m_state.activeDisplayID.set(displayID);
}

}  // namespace tolvan::hostsession
