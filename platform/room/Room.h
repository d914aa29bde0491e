#pragma once
#include "room/DataReliability.h"
#include "room/LocalTrackPublication.h"
#include "room/LocalVideoTrack.h"
#include "room/RoomDelegate.h"
#include "room/RoomParticipant.h"
#include "room/TrackSource.h"
#include "room/VideoCaptureOptions.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::room {

// One participant's connection to a media room: join with an access token, publish data and
// video tracks, receive the other participants' data and tracks through the delegate. A room
// object is joined once; a new session makes a new room. Failures are RoomError; a stopped token
// throws async::Cancelled.
//
// Threads: connect(), disconnect(), publishTrack() and unpublishTrack() on the main thread; the
// other calls on any thread. Events reach the delegate on the room's event thread.
class Room {
public:
    // The largest data message, in bytes.
    static constexpr std::size_t kMaxDataBytes = 256 * 1024;

    virtual ~Room() = default;

    // Replaces the delegate (none for no delegate). When it returns, a call to the former
    // delegate that was in progress has ended, and it receives no more: a delegate may be
    // destroyed right after it removed itself. `delegate` must outlive its time as delegate.
    virtual void setDelegate(RoomDelegate *delegate) = 0;

    // Joins the room of `token` at `url` (ws:// or wss://; an empty path means the server's room
    // endpoint). Returns once the server accepted the join. The participants already there are in
    // remoteParticipants() and are not announced; their tracks have been announced to the
    // delegate as subscribed. Throws RoomError: invalidUrl, cannotConnect, timedOut, unauthorized,
    // protocolError; a second connect() throws notConnected.
    virtual QCoro::Task<> connect(std::stop_token stop, QString url, QString token) = 0;
    // Leaves the room and closes the connection; the delegate is not told. Never throws; does
    // nothing on a room that is not joined.
    virtual QCoro::Task<> disconnect() = 0;

    // This client as the server named it; none until joined.
    virtual std::optional<RoomParticipant> localParticipant() const = 0;
    // The other participants, in the order they joined.
    virtual std::vector<RoomParticipant> remoteParticipants() const = 0;

    // Sends `data` under `topic` to the participants named by identity in `destinations`, or to
    // every other participant when it is empty; the sender never receives its own data. Queued
    // for sending when it returns. Reliable data sent while the room reconnects waits for the
    // resume and goes out first then, in order; the room ends (connectionLost) when the resume
    // does not come in time or too much data waits for it. Throws RoomError: notConnected (for
    // lossy data also while reconnecting), notPermitted, tooLarge (more than kMaxDataBytes).
    virtual void publishData(const QByteArray &data, const std::string &topic, DataReliability reliability,
                             const std::vector<std::string> &destinations = {}) = 0;

    // A video track fed through its buffer capturer; pictures are VP8-encoded on the track's own
    // thread once it is published (the last one before is kept for that). The track belongs to
    // this room.
    virtual std::shared_ptr<LocalVideoTrack> createVideoTrack(std::string name, TrackSource source,
                                                              VideoCaptureOptions options) = 0;
    // Publishes a track of this room; the publication carries the track id that subscribers see.
    // The track's first picture goes out as a keyframe. Throws RoomError: notConnected,
    // notPermitted, timedOut; protocolError for a track that another room made or that is published.
    virtual QCoro::Task<LocalTrackPublication> publishTrack(std::stop_token stop,
                                                            std::shared_ptr<LocalVideoTrack> track) = 0;
    // Stops sending the track; subscribers lose it. Never throws; an unknown publication does nothing.
    virtual QCoro::Task<> unpublishTrack(LocalTrackPublication publication) = 0;
};

}  // namespace tolvan::room
