#include "controller/ScreenMedia.h"

#include "controller/RemoteSessionError.h"
#include "controller/ScreenFrameObserver.h"
#include "core/ControllerDeviceProfile.h"
#include "core/MessageTopic.h"
#include "core/ScreenReceipt.h"
#include "log/Log.h"
#include "room/RemoteVideoTrack.h"
#include "room/Room.h"
#include "room/RoomError.h"

#include <algorithm>

namespace tolvan::controller {

using protocol::HostConnectionState;
using room::DataReliability;

bool ScreenMedia::concernsSession(const std::shared_ptr<room::Room> &room) const {
    const auto &state = m_context.state;
    return m_context.room.isCurrent(room) && !state.isEndingLocally && state.desiredHost;
}

void ScreenMedia::trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &,
                                  const room::RemoteTrackPublication &publication) {
    if (publication.source != room::TrackSource::ScreenShare) return;
    auto &state = m_context.state;
    if (!m_context.room.isCurrent(room) || !state.desiredHost || state.mediaFailed) return;
    if (publication.refusal) {
        // A screen this controller cannot decode: the session ends with the reason.
        state.desiredHost.reset();
        state.mediaFailed = true;
        state.connectionError.set(QString::fromUtf8(publication.refusal->userText()));
        return;
    }
    if (!publication.track) return;

    if (state.frameObserver && state.remoteVideoTrack.value()) {
        state.remoteVideoTrack.value()->removeRenderer(state.frameObserver);
    }
    state.lastDecodedFrameAt.reset();
    state.lastReceiptFrameNumber = 0;
    state.waitingForTrackSince = m_context.platform.clock.uptime();
    state.connectionState.set(HostConnectionState::connecting());
    const auto track = publication.track;
    state.remoteVideoTrack.set(track);
    state.remoteVideoTrackSID = publication.sid;

    // The observer lives with the track, on its render thread: it holds nothing that must go
    // on the main thread, and its reports reach this part only while it exists.
    auto report = [post = m_mainThread.poster(), self = this, weakTrack = std::weak_ptr(track),
                   weakRoom = std::weak_ptr(room), sid = publication.sid](std::uint64_t count) {
        post([self, weakTrack, weakRoom, sid, count] {
            const auto reportedTrack = weakTrack.lock();
            const auto reportedRoom = weakRoom.lock();
            if (!reportedTrack || !reportedRoom) return;
            self->publishScreenReceipt(count, reportedTrack, sid, reportedRoom);
        });
    };
    state.frameObserver = std::make_shared<ScreenFrameObserver>(m_context.platform.clock, std::move(report));
    if (!state.isAppInBackground.value()) track->addRenderer(state.frameObserver);
}

void ScreenMedia::participantConnected(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &) {
    if (m_context.room.isCurrent(room)) sendProfile();
}

void ScreenMedia::participantDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &) {
    if (concernsSession(room)) connectionLost();
}

void ScreenMedia::roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &) {
    if (concernsSession(room)) connectionLost();
}

void ScreenMedia::connectionLost() {
    auto &state = m_context.state;
    state.mediaFailed = true;
    state.connectionState.set(HostConnectionState::reconnecting(1));
    state.statusMessage.set(QStringLiteral("Connection lost. Checking all connection services…"));
}

void ScreenMedia::reconnectStarted(const std::shared_ptr<room::Room> &room) {
    if (!concernsSession(room)) return;
    auto &state = m_context.state;
    state.connectionState.set(HostConnectionState::reconnecting(1));
    state.statusMessage.set(QStringLiteral("Connection interrupted. LiveKit is reconnecting…"));
}

void ScreenMedia::reconnectCompleted(const std::shared_ptr<room::Room> &room) {
    if (!concernsSession(room)) return;
    auto &state = m_context.state;
    state.mediaFailed = false;
    if (state.remoteVideoTrack.value()) markConnected();
}

std::uint64_t ScreenMedia::recordDecodedFrame(std::uint64_t frameNumber) {
    auto &state = m_context.state;
    state.lastDecodedFrameAt = m_context.platform.clock.uptime();
    state.lastReceiptFrameNumber = std::max(state.lastReceiptFrameNumber + 1, frameNumber);
    return state.lastReceiptFrameNumber;
}

void ScreenMedia::markConnected() {
    auto &state = m_context.state;
    if (!state.connectedAt.value()) state.connectedAt.set(m_context.platform.clock.wallTime());
    state.connectionState.set(HostConnectionState::connected());
    state.connectionError.set(std::nullopt);
    state.statusMessage.set(QStringLiteral("Connected to Mac."));
}

void ScreenMedia::publishScreenReceipt(std::uint64_t frameNumber, std::shared_ptr<room::RemoteVideoTrack> track,
                                       std::string trackSID, std::shared_ptr<room::Room> room) {
    auto &state = m_context.state;
    if (!m_context.room.isCurrent(room) || state.remoteVideoTrack.value() != track || state.mediaFailed ||
        !state.desiredHost || !state.activeSessionId) {
        return;
    }
    // Recorded before the receipt goes out, so that the attempt sees the decoded frame even when
    // the receipt cannot be sent.
    const auto receiptNumber = recordDecodedFrame(frameNumber);
    const auto session = *state.activeSessionId;
    const auto data = m_messenger.envelope(protocol::ScreenReceipt{std::move(trackSID), receiptNumber});
    try {
        // Always through the room: the host counts the receipts of the room's screen there.
        m_messenger.sendInRoom(*data, protocol::topic::screenReceived, DataReliability::Reliable);
    } catch (const room::RoomError &failure) {
        qCCritical(log::remoteConnection, "Screen receipt publish failed: %s", failure.what());
        return;
    } catch (const RemoteSessionError &failure) {
        qCCritical(log::remoteConnection, "Screen receipt publish failed: %s", failure.what());
        return;
    }
    if (state.connectionState.value() != HostConnectionState::connected()) {
        qCInfo(log::remoteConnection, "Decoded screen confirmed for session %s", session.toString().c_str());
    }
    markConnected();
}

void ScreenMedia::confirmDirectScreenFrame(std::uint64_t frameCount) {
    auto &state = m_context.state;
    if (!state.directVideoTrack.value() || !state.desiredHost || !state.activeSessionId) return;
    const auto receiptNumber = recordDecodedFrame(frameCount);
    const auto data = m_messenger.envelope(protocol::ScreenReceipt{kDirectScreenTrackSID, receiptNumber});
    // Connected only once a receipt is on its way: without a multiplexer the host never hears of
    // the frame and would end the session for want of receipts.
    const auto &tunnel = state.directPeerTunnel;
    if (!tunnel || !tunnel->sendMessage(protocol::topic::screenReceived, *data)) return;
    markConnected();
}

void ScreenMedia::sendDirectLiveness(Uptime now) {
    auto &state = m_context.state;
    const auto &tunnel = state.directPeerTunnel;
    if (!tunnel || !tunnel->isOpen() || !state.activeSessionId || !state.lastDecodedFrameAt ||
        state.lastReceiptFrameNumber == 0) {
        return;
    }
    if (now - state.lastDirectLivenessAt < kDirectLivenessInterval) return;
    // Only a screen that is still coming is still displayed: once frames stop, the host hears
    // nothing more and its receipt watchdog repairs the session, as on the room path.
    if (now - *state.lastDecodedFrameAt >= kDirectLivenessInterval) return;
    state.lastDirectLivenessAt = now;
    const auto data =
        m_messenger.envelope(protocol::ScreenReceipt{kDirectScreenTrackSID, state.lastReceiptFrameNumber});
    tunnel->sendMessage(protocol::topic::screenStillDisplayed, *data);  // no multiplexer: nothing to carry it
}

QCoro::Task<> ScreenMedia::sendControllerProfile() {
    sendProfile();
    co_return;
}

void ScreenMedia::sendProfile() {
    const auto name = m_context.platform.computerName.localizedName();
    const protocol::ControllerDeviceProfile profile{protocol::ControllerDeviceFamily::mac,
                                                    name ? name->toStdString() : std::string("Mac")};
    if (const auto data = m_messenger.envelope(profile)) {
        // A failure is not the session's.
        m_messenger.trySend(*data, protocol::topic::controllerProfile, DataReliability::Reliable);
    }
}

}  // namespace tolvan::controller
