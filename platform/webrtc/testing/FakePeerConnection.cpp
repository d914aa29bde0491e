#include "webrtc/testing/FakePeerConnection.h"

#include "async/OneShot.h"
#include "webrtc/WebRtcError.h"

#include <utility>

namespace tolvan::webrtc {

FakeDataChannel::FakeDataChannel(std::string label, ReadyState state) : m_label(std::move(label)), m_state(state) {}

void FakeDataChannel::becomeState(ReadyState state) {
    m_state = state;
    QMetaObject::invokeMethod(
        this, [this] { if (m_delegate) m_delegate->dataChannelStateChanged(*this); }, Qt::QueuedConnection);
}

void FakeDataChannel::receiveFromPeer(const QByteArray &message) {
    QMetaObject::invokeMethod(
        this, [this, message] { if (m_delegate) m_delegate->dataChannelReceived(*this, message); },
        Qt::QueuedConnection);
}

void FakeDataChannel::drainTo(std::uint64_t amount) {
    const bool crossed = m_buffered > m_threshold && amount <= m_threshold;
    m_buffered = amount;
    if (!crossed) return;
    QMetaObject::invokeMethod(
        this, [this] { if (m_delegate) m_delegate->dataChannelBufferedAmountLow(*this); }, Qt::QueuedConnection);
}

bool FakeDataChannel::send(const QByteArray &message) {
    if (m_state != ReadyState::open) return false;
    if (m_refusals > 0) {
        --m_refusals;
        return false;
    }
    m_sent.push_back(message);
    m_buffered += static_cast<std::uint64_t>(message.size());
    return true;
}

void FakeVideoTrackSender::receiverRequestsKeyframe() {
    KeyframeRequest handler;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_closed) handler = m_handler;
    }
    if (handler) handler();
}

std::vector<video::EncodedVideoFrame> FakeVideoTrackSender::sentFrames() const {
    const std::lock_guard lock(m_mutex);
    return m_sent;
}

bool FakeVideoTrackSender::waitForFrames(std::size_t count, std::chrono::seconds guard) const {
    std::unique_lock lock(m_mutex);
    return m_sentMore.wait_for(lock, guard, [&] { return m_sent.size() >= count; });
}

void FakeVideoTrackSender::close() {
    const std::lock_guard lock(m_mutex);
    m_closed = true;
}

bool FakeVideoTrackSender::send(const video::EncodedVideoFrame &frame) {
    const std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_sent.push_back(frame);
    m_sentMore.notify_all();
    return true;
}

void FakeVideoTrackSender::setKeyframeRequestHandler(KeyframeRequest handler) {
    const std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

FakePeerConnection::FakePeerConnection(PeerConnectionConfiguration configuration, PeerConnectionDelegate &delegate)
    : configuration(std::move(configuration)), m_delegate(delegate) {}

void FakePeerConnection::generateCandidate(const IceCandidate &candidate) {
    QMetaObject::invokeMethod(
        this, [this, candidate] { if (!closed) m_delegate.peerConnectionGeneratedCandidate(*this, candidate); },
        Qt::QueuedConnection);
}

void FakePeerConnection::changeIceState(IceConnectionState state) {
    m_iceState = state;
    QMetaObject::invokeMethod(
        this, [this, state] { if (!closed) m_delegate.peerConnectionIceStateChanged(*this, state); },
        Qt::QueuedConnection);
}

void FakePeerConnection::openRemoteChannel(std::unique_ptr<FakeDataChannel> channel) {
    QMetaObject::invokeMethod(
        this,
        [this, channel = QPointer<FakeDataChannel>(channel.release())] {
            std::unique_ptr<DataChannel> taken(channel.data());
            if (!closed && taken) m_delegate.peerConnectionOpenedDataChannel(*this, std::move(taken));
        },
        Qt::QueuedConnection);
}

void FakePeerConnection::receiveVideoTrack(std::shared_ptr<room::RemoteVideoTrack> track) {
    m_remoteTrack = track;
    QMetaObject::invokeMethod(
        this, [this, track] { if (!closed) m_delegate.peerConnectionReceivedVideoTrack(*this, track); },
        Qt::QueuedConnection);
}

QCoro::Task<SessionDescription> FakePeerConnection::settle(std::optional<SessionDescription> made,
                                                           std::stop_token stop) {
    async::OneShot<SessionDescription> shot;
    std::exception_ptr failure;
    if (closed) {
        failure = std::make_exception_ptr(WebRtcError("The peer connection closed"));
    } else if (failNext) {
        failure = std::make_exception_ptr(WebRtcError(*std::exchange(failNext, std::nullopt)));
    }
    QMetaObject::invokeMethod(
        this,
        [shot, failure, made] {
            if (failure) {
                shot.fail(failure);
            } else {
                shot.complete(made.value_or(SessionDescription{}));
            }
        },
        Qt::QueuedConnection);
    co_return co_await shot.wait(stop);
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(std::stop_token stop) {
    return settle(offerToMake, std::move(stop));
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer(std::stop_token stop) {
    return settle(answerToMake, std::move(stop));
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(SessionDescription description, std::stop_token stop) {
    const bool fails = closed || failNext;
    co_await settle(std::nullopt, std::move(stop));
    if (!fails) localDescription = std::move(description);
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(SessionDescription description, std::stop_token stop) {
    const bool fails = closed || failNext;
    ++remoteDescriptionCalls;
    co_await settle(std::nullopt, std::move(stop));
    if (!fails) remoteDescription = std::move(description);
}

bool FakePeerConnection::addIceCandidate(const IceCandidate &candidate) {
    if (closed || candidate.lineIndex < 0) return false;
    addedCandidates.push_back(candidate);
    return true;
}

bool FakePeerConnection::addVideoTransceiver(TransceiverDirection direction) {
    if (closed || refuseTransceiver) return false;
    videoTransceivers.push_back(direction);
    return true;
}

std::shared_ptr<VideoTrackSender> FakePeerConnection::addVideoTrack(const std::string &name) {
    if (closed || refuseVideoTrack) return nullptr;
    auto track = std::make_shared<FakeVideoTrackSender>(name);
    videoTracks.push_back(track);
    return track;
}

std::unique_ptr<DataChannel> FakePeerConnection::createDataChannel(const std::string &label,
                                                                   const DataChannelConfiguration &configuration) {
    if (closed || refuseDataChannel) return nullptr;
    channelConfigurations.push_back(configuration);
    auto channel = std::make_unique<FakeDataChannel>(label);
    createdChannels.emplace_back(channel.get());
    return channel;
}

void FakePeerConnection::close() {
    closed = true;
    for (const auto &track : videoTracks) track->close();
    m_iceState = IceConnectionState::closed;
}

std::unique_ptr<PeerConnection> FakePeerConnectionFactory::makePeerConnection(
    const PeerConnectionConfiguration &configuration, PeerConnectionDelegate &delegate) {
    if (refuse) return nullptr;
    auto connection = std::make_unique<FakePeerConnection>(configuration, delegate);
    made.emplace_back(connection.get());
    return connection;
}

}  // namespace tolvan::webrtc
