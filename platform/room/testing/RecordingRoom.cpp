/*
 * Plays a media room in memory: calls are checked and recorded, and a test decides how they end
 * and what the delegate hears. Failures and holds are armed beforehand; connect() and
 * publishTrack() use them up, and a held call waits on a OneShot until the test settles it or its
 * stop token ends it. State is guarded by m_mutex and the delegate by m_delegateMutex. Methods
 * that simulate server events change the state first, release m_mutex and then notify.
 */
#include "room/testing/RecordingRoom.h"

#include <algorithm>

namespace tolvan::room {

RecordingRoom::RecordingRoom(RoomParticipant local) : m_local(std::move(local)) {}

// The delegate mutex is held during the call, so setDelegate() on another thread returns only
// after a callback in progress has ended. Callers have released m_mutex by then, which lets the
// delegate query the room from its callback.
template <class Call>
void RecordingRoom::notify(Call &&call) {
    const std::lock_guard lock(m_delegateMutex);
    if (m_delegate) call(*m_delegate);
}

void RecordingRoom::setDelegate(RoomDelegate *delegate) {
    const std::lock_guard lock(m_delegateMutex);
    m_delegate = delegate;
}

RoomDelegate *RecordingRoom::delegate() const {
    const std::lock_guard lock(m_delegateMutex);
    return m_delegate;
}

QCoro::Task<> RecordingRoom::connect(std::stop_token stop, QString url, QString token) {
    std::optional<async::OneShot<bool>> held;
    {
        const std::lock_guard lock(m_mutex);
        // Recorded before any check, so attempts that fail are listed too.
        m_connectCalls.push_back({url, token});
        if (m_connected) throw RoomError(RoomError::Case::notConnected, "already joined");
        // An armed failure wins over an armed hold and leaves it in place: with both set, the
        // first connect fails and the second is held.
        if (m_nextConnectFailure) {
            // Copied out because reset() destroys the stored error before the throw.
            const RoomError error = *m_nextConnectFailure;
            m_nextConnectFailure.reset();
            throw error;
        }
        if (m_holdNextConnect) {
            m_holdNextConnect = false;
            m_heldConnect.emplace();
            // The local copy shares its outcome with the member, so the wait can go on after
            // m_mutex is released. completeHeldConnect() needs that mutex to find the one-shot.
            held = m_heldConnect;
        }
    }
    if (held) {
        try {
            co_await held->wait(stop);
        } catch (...) {
            // Reached on failHeldConnect() and on a stop. The hold is cleared, so connectIsHeld()
            // turns false, and the room stays unjoined.
            const std::lock_guard lock(m_mutex);
            m_heldConnect.reset();
            throw;
        }
        const std::lock_guard lock(m_mutex);
        m_heldConnect.reset();
    }
    const std::lock_guard lock(m_mutex);
    m_connected = true;
    m_reconnecting = false;
}

QCoro::Task<> RecordingRoom::disconnect() {
    const std::lock_guard lock(m_mutex);
    // Counts every call, also when the room was not joined. The delegate is not told, and recorded
    // calls, sent data and created tracks remain for the test to read.
    ++m_disconnects;
    m_connected = false;
    m_reconnecting = false;
    m_remote.clear();
    m_publications.clear();
    co_return;
}

std::optional<RoomParticipant> RecordingRoom::localParticipant() const {
    const std::lock_guard lock(m_mutex);
    // Depends on m_connected alone, so the participant is still reported while reconnecting.
    if (!m_connected) return std::nullopt;
    return m_local;
}

std::vector<RoomParticipant> RecordingRoom::remoteParticipants() const {
    const std::lock_guard lock(m_mutex);
    return m_remote;
}

void RecordingRoom::publishData(const QByteArray &data, const std::string &topic, DataReliability reliability,
                                const std::vector<std::string> &destinations) {
    const std::lock_guard lock(m_mutex);
    // This failure stands until failPublishData() is called with nullopt, unlike the one-time
    // failures of connect and publish. It comes before the connection check, so it is thrown even
    // when the room is not joined.
    if (m_publishDataFailure) throw *m_publishDataFailure;
    // Reliable data sent while reconnecting is recorded: the room sends it once resumed.
    if (!m_connected || (m_reconnecting && reliability != DataReliability::Reliable)) {
        throw RoomError(RoomError::Case::notConnected);
    }
    // Data of exactly kMaxDataBytes is recorded; larger data throws and leaves no record.
    if (static_cast<std::size_t>(data.size()) > kMaxDataBytes) throw RoomError(RoomError::Case::tooLarge);
    m_sent.push_back({data, topic, reliability, destinations});
}

std::shared_ptr<LocalVideoTrack> RecordingRoom::createVideoTrack(std::string name, TrackSource source,
                                                                 VideoCaptureOptions options) {
    const std::lock_guard lock(m_mutex);
    std::shared_ptr<BufferCapturer> capturer;
    // Without a capturer the track is still created and can be published, but capturerOf() returns
    // null for it.
    if (!m_withoutCapturer) capturer = std::make_shared<RecordingCapturer>();
    auto track = std::make_shared<LocalVideoTrack>(std::move(name), source, options, std::move(capturer));
    m_tracks.push_back(track);
    return track;
}

QCoro::Task<LocalTrackPublication> RecordingRoom::publishTrack(std::stop_token stop,
                                                               std::shared_ptr<LocalVideoTrack> track) {
    std::optional<async::OneShot<bool>> held;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_connected || m_reconnecting) throw RoomError(RoomError::Case::notConnected);
        // Compares pointers with the tracks made here, so a null track is refused in the same way
        // as one from another room.
        if (std::find(m_tracks.begin(), m_tracks.end(), track) == m_tracks.end()) {
            throw RoomError(RoomError::Case::protocolError, "a track of another room");
        }
        // Tested after the checks above, so a call refused for its state or its track leaves the
        // armed failure for the next one.
        if (m_nextPublishTrackFailure) {
            const RoomError error = *m_nextPublishTrackFailure;
            m_nextPublishTrackFailure.reset();
            throw error;
        }
        if (m_holdNextPublishTrack) {
            m_holdNextPublishTrack = false;
            m_heldPublishTrack.emplace();
            // As in connect(), the copy is awaited without the mutex, so that the test can settle
            // it.
            held = m_heldPublishTrack;
        }
    }
    if (held) {
        try {
            co_await held->wait(stop);
        } catch (...) {
            const std::lock_guard lock(m_mutex);
            m_heldPublishTrack.reset();
            throw;
        }
    }
    const std::lock_guard lock(m_mutex);
    m_heldPublishTrack.reset();
    std::string sid;
    // A sid set by the test is used once and does not advance the counter. With the counter at 4,
    // a publish under a set sid leaves it at 4, and the next one gets "TR_5".
    if (m_nextSid) {
        sid = *m_nextSid;
        m_nextSid.reset();
    } else {
        sid = "TR_" + std::to_string(++m_sidCounter);
    }
    LocalTrackPublication publication{sid, track};
    m_publications.push_back(publication);
    co_return publication;
}

QCoro::Task<> RecordingRoom::unpublishTrack(LocalTrackPublication publication) {
    const std::lock_guard lock(m_mutex);
    const auto erased = std::erase_if(m_publications, [&](const auto &p) { return p.sid == publication.sid; });
    // Only a sid that was published is recorded, so unpublishing twice leaves one entry.
    if (erased) m_unpublished.push_back(publication.sid);
    co_return;
}

std::vector<RecordingRoom::ConnectCall> RecordingRoom::connectCalls() const {
    const std::lock_guard lock(m_mutex);
    return m_connectCalls;
}

bool RecordingRoom::isConnected() const {
    const std::lock_guard lock(m_mutex);
    // False while reconnecting, although localParticipant() still answers then.
    return m_connected && !m_reconnecting;
}

int RecordingRoom::disconnectCount() const {
    const std::lock_guard lock(m_mutex);
    return m_disconnects;
}

std::vector<RecordingRoom::SentData> RecordingRoom::sentData() const {
    const std::lock_guard lock(m_mutex);
    return m_sent;
}

std::vector<std::shared_ptr<LocalVideoTrack>> RecordingRoom::createdTracks() const {
    const std::lock_guard lock(m_mutex);
    return m_tracks;
}

std::vector<LocalTrackPublication> RecordingRoom::publications() const {
    const std::lock_guard lock(m_mutex);
    return m_publications;
}

std::vector<std::string> RecordingRoom::unpublishedSids() const {
    const std::lock_guard lock(m_mutex);
    return m_unpublished;
}

// The track keeps ownership, so the pointer is valid only as long as the track's capturer. It is
// null for a track with no capturer or with one of another type.
RecordingCapturer *RecordingRoom::capturerOf(const LocalVideoTrack &track) {
    return dynamic_cast<RecordingCapturer *>(track.capturer());
}

void RecordingRoom::failNextConnect(RoomError error) {
    const std::lock_guard lock(m_mutex);
    m_nextConnectFailure = std::move(error);
}

void RecordingRoom::holdNextConnect() {
    const std::lock_guard lock(m_mutex);
    m_holdNextConnect = true;
}

bool RecordingRoom::connectIsHeld() const {
    const std::lock_guard lock(m_mutex);
    return m_heldConnect.has_value();
}

void RecordingRoom::completeHeldConnect() {
    std::optional<async::OneShot<bool>> held;
    {
        const std::lock_guard lock(m_mutex);
        held = m_heldConnect;
    }
    // Completed outside the lock because this may resume connect(), which takes m_mutex next. With
    // nothing held, the call has no effect.
    if (held) held->complete(true);
}

void RecordingRoom::failHeldConnect(RoomError error) {
    std::optional<async::OneShot<bool>> held;
    {
        const std::lock_guard lock(m_mutex);
        held = m_heldConnect;
    }
    // The error surfaces from the wait in connect(), which clears the hold and throws it on to its
    // caller.
    if (held) held->fail(std::make_exception_ptr(std::move(error)));
}

void RecordingRoom::failPublishData(std::optional<RoomError> error) {
    const std::lock_guard lock(m_mutex);
    m_publishDataFailure = std::move(error);
}

void RecordingRoom::failNextPublishTrack(RoomError error) {
    const std::lock_guard lock(m_mutex);
    m_nextPublishTrackFailure = std::move(error);
}

void RecordingRoom::holdNextPublishTrack() {
    const std::lock_guard lock(m_mutex);
    m_holdNextPublishTrack = true;
}

bool RecordingRoom::publishTrackIsHeld() const {
    const std::lock_guard lock(m_mutex);
    return m_heldPublishTrack.has_value();
}

void RecordingRoom::completeHeldPublishTrack() {
    std::optional<async::OneShot<bool>> held;
    {
        const std::lock_guard lock(m_mutex);
        held = m_heldPublishTrack;
    }
    // Lets the waiting publishTrack() go on to choose a sid and record the publication.
    if (held) held->complete(true);
}

void RecordingRoom::makeTracksWithoutCapturer(bool withoutCapturer) {
    const std::lock_guard lock(m_mutex);
    m_withoutCapturer = withoutCapturer;
}

void RecordingRoom::setNextTrackSid(std::string sid) {
    const std::lock_guard lock(m_mutex);
    m_nextSid = std::move(sid);
}

void RecordingRoom::addRemoteParticipant(const RoomParticipant &participant) {
    {
        const std::lock_guard lock(m_mutex);
        // Added before the delegate hears of it, so remoteParticipants() already includes the
        // newcomer during the callback. Duplicates are not filtered out.
        m_remote.push_back(participant);
    }
    notify([&](RoomDelegate &d) { d.roomParticipantDidConnect(*this, participant); });
}

void RecordingRoom::removeRemoteParticipant(const RoomParticipant &participant) {
    {
        const std::lock_guard lock(m_mutex);
        // Removes each entry whose sid and identity both match. The delegate is told even if there
        // was none.
        std::erase(m_remote, participant);
    }
    notify([&](RoomDelegate &d) { d.roomParticipantDidDisconnect(*this, participant); });
}

void RecordingRoom::receiveData(const RoomParticipant &from, const QByteArray &data, const std::string &topic) {
    // Delivered whatever the connection state is, and the sender need not be in the participant
    // list.
    notify([&](RoomDelegate &d) { d.roomDidReceiveData(*this, from, data, topic); });
}

std::shared_ptr<RemoteVideoTrack> RecordingRoom::subscribeTrack(const RoomParticipant &from, std::string sid,
                                                                TrackSource source, std::string name) {
    // The track takes a copy of the sid first, because the next statement moves it into the
    // publication.
    auto track = std::make_shared<RemoteVideoTrack>(sid);
    const RemoteTrackPublication publication{std::move(sid), std::move(name), source, {}, track, std::nullopt};
    notify([&](RoomDelegate &d) { d.roomDidSubscribeTrack(*this, from, publication); });
    return track;
}

void RecordingRoom::refuseTrack(const RoomParticipant &from, std::string sid, RoomError refusal, TrackSource source,
                                std::string name) {
    // A refusal arrives through the same callback as a subscription, but with a null track and the
    // refusal set, so the delegate must look at these before using the track.
    const RemoteTrackPublication publication{std::move(sid), std::move(name), source, {}, nullptr, std::move(refusal)};
    notify([&](RoomDelegate &d) { d.roomDidSubscribeTrack(*this, from, publication); });
}

void RecordingRoom::startReconnecting() {
    {
        const std::lock_guard lock(m_mutex);
        // m_connected is left alone. Until the reconnect completes, reliable data is still
        // recorded, while lossy data and publishTrack() fail with notConnected.
        m_reconnecting = true;
    }
    notify([&](RoomDelegate &d) { d.roomIsReconnecting(*this); });
}

void RecordingRoom::completeReconnecting() {
    {
        const std::lock_guard lock(m_mutex);
        m_reconnecting = false;
    }
    notify([&](RoomDelegate &d) { d.roomDidReconnect(*this); });
}

void RecordingRoom::endRoom(RoomError error) {
    {
        const std::lock_guard lock(m_mutex);
        // Clears the same state as disconnect(), but without counting one. It happens before the
        // callback, so the delegate already finds no local participant and no publications. The
        // dropped sids are not listed as unpublished.
        m_connected = false;
        m_reconnecting = false;
        m_remote.clear();
        m_publications.clear();
    }
    notify([&](RoomDelegate &d) { d.roomDidDisconnect(*this, error); });
}

}  // namespace tolvan::room
