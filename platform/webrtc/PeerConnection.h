#pragma once
#include "webrtc/DataChannel.h"
#include "webrtc/VideoTrackSender.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::room {
class RemoteVideoTrack;
}

namespace tolvan::webrtc {

struct SessionDescription {
    enum class Type { offer, answer };
    Type type = Type::offer;
    std::string sdp;
};

struct IceCandidate {
    // The candidate's SDP text: "candidate:" and its fields, without "a=".
    std::string sdp;
    // Its media stream id; none when it has none.
    std::optional<std::string> mid;
    // The index of its media line in the session description.
    int lineIndex = 0;
};

enum class IceTransportPolicy { all, relay };
enum class TcpCandidatePolicy { enabled, disabled };
enum class ContinualGatheringPolicy { gatherOnce, gatherContinually };

struct PeerConnectionConfiguration {
    // ICE server URLs, "stun:" host ":" port.
    std::vector<std::string> iceServerUrls;
    IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
    TcpCandidatePolicy tcpCandidatePolicy = TcpCandidatePolicy::enabled;
    ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::gatherContinually;
};

// `fresh` is the standard's "new".
enum class IceConnectionState { fresh, checking, connected, completed, failed, disconnected, closed };

enum class TransceiverDirection { sendReceive, sendOnly, receiveOnly, inactive };

struct DataChannelConfiguration {
    bool ordered = true;
};

class PeerConnection;

// The events of one peer connection. Every call comes on the main thread, as a queued call made
// after the event, never after the connection was destroyed. Every method does nothing unless
// overridden.
class PeerConnectionDelegate {
public:
    virtual ~PeerConnectionDelegate() = default;
    virtual void peerConnectionIceStateChanged(PeerConnection &connection, IceConnectionState state) {
        (void)connection, (void)state;
    }
    // A local candidate, to be sent to the peer.
    virtual void peerConnectionGeneratedCandidate(PeerConnection &connection, const IceCandidate &candidate) {
        (void)connection, (void)candidate;
    }
    // The peer opened a data channel; the delegate takes it.
    virtual void peerConnectionOpenedDataChannel(PeerConnection &connection, std::unique_ptr<DataChannel> channel) {
        (void)connection, (void)channel;
    }
    // The peer's description says that it sends video (or, without one that does, its video
    // arrived): remoteVideoTrack() gives the track from now on, before its first picture.
    virtual void peerConnectionReceivedVideoTrack(PeerConnection &connection,
                                                  const std::shared_ptr<room::RemoteVideoTrack> &track) {
        (void)connection, (void)track;
    }
};

// One WebRTC peer connection. Every call is made on the main thread; the asynchronous ones
// throw WebRtcError with the implementation's reason, or Cancelled when `stop` is requested.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    virtual QCoro::Task<SessionDescription> createOffer(std::stop_token stop) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer(std::stop_token stop) = 0;
    virtual QCoro::Task<void> setLocalDescription(SessionDescription description, std::stop_token stop) = 0;
    virtual QCoro::Task<void> setRemoteDescription(SessionDescription description, std::stop_token stop) = 0;
    virtual bool hasRemoteDescription() const = 0;

    // Adds the peer's candidate; false when it is refused (malformed, no such media line).
    virtual bool addIceCandidate(const IceCandidate &candidate) = 0;
    // A video transceiver with `direction`; false when none could be made.
    virtual bool addVideoTransceiver(TransceiverDirection direction) = 0;
    // A send-only video track `name` carrying H.264, fed through the sender; none when none could
    // be made. Added before the offer is made or applied, so that the descriptions carry it.
    virtual std::shared_ptr<VideoTrackSender> addVideoTrack(const std::string &name) = 0;
    // The peer's video, depayloaded and decoded with the screen decoder: its pictures go to the
    // track's renderers on its render thread. None until the peer's description says that it
    // sends video, or its media arrives.
    virtual std::shared_ptr<room::RemoteVideoTrack> remoteVideoTrack() const = 0;
    // A data channel to the peer, connecting until negotiated; none when it cannot be made.
    virtual std::unique_ptr<DataChannel> createDataChannel(const std::string &label,
                                                           const DataChannelConfiguration &configuration) = 0;

    virtual IceConnectionState iceConnectionState() const = 0;
    // Ends the connection and its channels; no delegate call follows.
    virtual void close() = 0;
};

class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    // None when the configuration cannot be applied or the implementation is missing. The
    // delegate must outlive the connection.
    virtual std::unique_ptr<PeerConnection> makePeerConnection(const PeerConnectionConfiguration &configuration,
                                                               PeerConnectionDelegate &delegate) = 0;
};

}  // namespace tolvan::webrtc
