#pragma once
#include "room/RemoteVideoTrack.h"
#include "webrtc/PeerConnection.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::webrtc {

// A data channel that a test drives. What the test makes happen reaches the delegate as a
// queued call on the main thread, as from the real channel.
class FakeDataChannel : public QObject, public DataChannel {
    Q_OBJECT
public:
    explicit FakeDataChannel(std::string label = {}, ReadyState state = ReadyState::connecting);

    // The channel takes `state` and tells its delegate.
    void becomeState(ReadyState state);
    // A message from the peer.
    void receiveFromPeer(const QByteArray &message);
    // The buffered amount falls to `amount`; the delegate hears of it when that crosses the threshold.
    void drainTo(std::uint64_t amount);
    // The next `count` sends are refused.
    void refuseSends(int count) { m_refusals = count; }

    const std::vector<QByteArray> &sent() const { return m_sent; }
    std::uint64_t lowThreshold() const { return m_threshold; }
    DataChannelDelegate *delegate() const { return m_delegate; }

    std::string label() const override { return m_label; }
    ReadyState readyState() const override { return m_state; }
    std::uint64_t bufferedAmount() const override { return m_buffered; }
    void setBufferedAmountLowThreshold(std::uint64_t bytes) override { m_threshold = bytes; }
    // Open and not refused: recorded, and counted in the buffered amount until drained.
    bool send(const QByteArray &message) override;
    // Becomes closed, and tells the delegate.
    void close() override { becomeState(ReadyState::closed); }
    void setDelegate(DataChannelDelegate *delegate) override { m_delegate = delegate; }

private:
    const std::string m_label;
    ReadyState m_state;
    DataChannelDelegate *m_delegate = nullptr;
    std::vector<QByteArray> m_sent;
    std::uint64_t m_buffered = 0;
    std::uint64_t m_threshold = 0;
    int m_refusals = 0;
};

// A sending video track that records the frames it takes (from any thread) and whose
// receiver's keyframe requests a test makes happen.
class FakeVideoTrackSender : public VideoTrackSender {
public:
    explicit FakeVideoTrackSender(std::string name) : m_name(std::move(name)) {}

    // The receiver asks for a keyframe: the handler runs on the calling thread.
    void receiverRequestsKeyframe();
    std::vector<video::EncodedVideoFrame> sentFrames() const;
    // Waits until `count` frames were sent (from another thread); false when `guard` passes first,
    // which only a test that would hang otherwise should see.
    bool waitForFrames(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(20)) const;
    // From now on send() refuses, as after the connection closed.
    void close();

    std::string name() const override { return m_name; }
    bool send(const video::EncodedVideoFrame &frame) override;
    void setKeyframeRequestHandler(KeyframeRequest handler) override;

private:
    const std::string m_name;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_sentMore;
    std::vector<video::EncodedVideoFrame> m_sent;
    KeyframeRequest m_handler;
    bool m_closed = false;
};

// A peer connection that records what is asked of it and whose events a test makes happen.
// Description operations end on a later turn of the main loop, with the scripted description or
// failure; events reach the delegate as queued calls, none after close().
class FakePeerConnection : public QObject, public PeerConnection {
    Q_OBJECT
public:
    FakePeerConnection(PeerConnectionConfiguration configuration, PeerConnectionDelegate &delegate);

    // What createOffer() and createAnswer() give.
    SessionDescription offerToMake{SessionDescription::Type::offer, "v=0\r\nm=video 9 X 96\r\na=mid:0\r\n"};
    SessionDescription answerToMake{SessionDescription::Type::answer, "v=0\r\nm=video 9 X 96\r\na=mid:0\r\n"};
    // When set, the next description operation fails with a WebRtcError of this text.
    std::optional<std::string> failNext;
    bool refuseTransceiver = false;
    bool refuseDataChannel = false;
    bool refuseVideoTrack = false;

    const PeerConnectionConfiguration configuration;
    std::optional<SessionDescription> localDescription;
    std::optional<SessionDescription> remoteDescription;
    int remoteDescriptionCalls = 0;  // setRemoteDescription() calls, whatever their outcome
    std::vector<IceCandidate> addedCandidates;
    std::vector<TransceiverDirection> videoTransceivers;
    // The sending tracks made by addVideoTrack(), in order.
    std::vector<std::shared_ptr<FakeVideoTrackSender>> videoTracks;
    // The channels made by createDataChannel(), while they live.
    std::vector<QPointer<FakeDataChannel>> createdChannels;
    std::vector<DataChannelConfiguration> channelConfigurations;
    bool closed = false;

    // Where its events go; a test makes another connection with it to play one that the
    // delegate no longer holds.
    PeerConnectionDelegate &delegate() const { return m_delegate; }

    void generateCandidate(const IceCandidate &candidate);
    void changeIceState(IceConnectionState state);
    void openRemoteChannel(std::unique_ptr<FakeDataChannel> channel);
    // The peer's video arrives: remoteVideoTrack() gives it at once, the delegate hears of it.
    void receiveVideoTrack(std::shared_ptr<room::RemoteVideoTrack> track);

    QCoro::Task<SessionDescription> createOffer(std::stop_token stop) override;
    QCoro::Task<SessionDescription> createAnswer(std::stop_token stop) override;
    QCoro::Task<void> setLocalDescription(SessionDescription description, std::stop_token stop) override;
    QCoro::Task<void> setRemoteDescription(SessionDescription description, std::stop_token stop) override;
    bool hasRemoteDescription() const override { return remoteDescription.has_value(); }
    bool addIceCandidate(const IceCandidate &candidate) override;
    bool addVideoTransceiver(TransceiverDirection direction) override;
    std::shared_ptr<VideoTrackSender> addVideoTrack(const std::string &name) override;
    std::shared_ptr<room::RemoteVideoTrack> remoteVideoTrack() const override {
        return closed ? nullptr : m_remoteTrack;
    }
    std::unique_ptr<DataChannel> createDataChannel(const std::string &label,
                                                   const DataChannelConfiguration &configuration) override;
    IceConnectionState iceConnectionState() const override { return m_iceState; }
    void close() override;

private:
    QCoro::Task<SessionDescription> settle(std::optional<SessionDescription> made, std::stop_token stop);

    PeerConnectionDelegate &m_delegate;
    std::shared_ptr<room::RemoteVideoTrack> m_remoteTrack;
    IceConnectionState m_iceState = IceConnectionState::fresh;
};

class FakePeerConnectionFactory : public PeerConnectionFactory {
public:
    // When set, makePeerConnection() gives none.
    bool refuse = false;
    // Every connection made, while it lives.
    std::vector<QPointer<FakePeerConnection>> made;

    std::unique_ptr<PeerConnection> makePeerConnection(const PeerConnectionConfiguration &configuration,
                                                       PeerConnectionDelegate &delegate) override;
};

}  // namespace tolvan::webrtc
