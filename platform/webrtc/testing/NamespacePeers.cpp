#include "webrtc/testing/NamespacePeers.h"

#include <utility>

namespace tolvan::webrtc {

void NamespacePeers::Side::peerConnectionIceStateChanged(PeerConnection &, IceConnectionState state) {
    callsAfterClose += closed;
    iceStates.push_back(state);
}

void NamespacePeers::Side::peerConnectionGeneratedCandidate(PeerConnection &, const IceCandidate &candidate) {
    callsAfterClose += closed;
    generated.push_back(candidate);
    other->take(candidate);
}

void NamespacePeers::Side::peerConnectionOpenedDataChannel(PeerConnection &, std::unique_ptr<DataChannel> channel) {
    callsAfterClose += closed;
    remoteChannel = std::move(channel);
}

void NamespacePeers::Side::peerConnectionReceivedVideoTrack(PeerConnection &,
                                                            const std::shared_ptr<room::RemoteVideoTrack> &track) {
    callsAfterClose += closed;
    receivedTracks.push_back(track);
}

void NamespacePeers::Side::take(const IceCandidate &candidate) {
    if (!peer || closed) return;
    if (peer->hasRemoteDescription()) {
        peer->addIceCandidate(candidate);
    } else {
        held.push_back(candidate);
    }
}

void NamespacePeers::Side::remoteDescriptionSet() {
    for (const auto &candidate : std::exchange(held, {})) peer->addIceCandidate(candidate);
}

void NamespacePeers::Side::close() {
    closed = true;
    peer->close();
}

std::unique_ptr<NamespacePeers> NamespacePeers::make(std::string &why) {
    std::unique_ptr<NamespacePeers> peers(new NamespacePeers);
    if (!peers->m_factory.isAvailable()) {
        why = "GStreamer has no webrtcbin";
        return nullptr;
    }
    peers->m_network = TestNetwork::make(why);
    if (!peers->m_network) return nullptr;
    peers->controller.other = &peers->host;
    peers->host.other = &peers->controller;
    peers->controller.peer = peers->makeIn(peers->m_network->peerNamespace(0), peers->controller);
    peers->host.peer = peers->makeIn(peers->m_network->peerNamespace(1), peers->host);
    if (!peers->controller.peer || !peers->host.peer) {
        why = "no peer connection in the namespaces";
        return nullptr;
    }
    return peers;
}

NamespacePeers::~NamespacePeers() {
    controllerChannel.reset();
    for (Side *side : {&controller, &host}) {
        side->remoteChannel.reset();
        side->peer.reset();
    }
}

std::unique_ptr<PeerConnection> NamespacePeers::makeIn(const std::string &ns, Side &side) {
    const InNamespace inside(ns);
    if (!inside.entered()) return nullptr;
    PeerConnectionConfiguration configuration;
    configuration.iceServerUrls = {TestNetwork::kStunUrl};
    return m_factory.makePeerConnection(configuration, side);
}

QCoro::Task<SessionDescription> NamespacePeers::negotiate(std::string label) {
    const std::stop_token none;
    if (controller.prepare) controller.prepare(*controller.peer);
    if (host.prepare) host.prepare(*host.peer);
    if (!controller.peer->addVideoTransceiver(TransceiverDirection::receiveOnly)) {
        throw WebRtcError("no video transceiver");
    }
    controllerChannel = controller.peer->createDataChannel(label, {.ordered = true});
    if (!controllerChannel) throw WebRtcError("no data channel");
    const SessionDescription offer = co_await controller.peer->createOffer(none);
    co_await controller.peer->setLocalDescription(offer, none);
    co_await host.peer->setRemoteDescription(offer, none);
    host.remoteDescriptionSet();
    const SessionDescription answer = co_await host.peer->createAnswer(none);
    co_await host.peer->setLocalDescription(answer, none);
    co_await controller.peer->setRemoteDescription(answer, none);
    controller.remoteDescriptionSet();
    co_return offer;
}

}  // namespace tolvan::webrtc
