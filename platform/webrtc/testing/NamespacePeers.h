#pragma once
#include "room/RemoteVideoTrack.h"
#include "webrtc/GstPeerConnectionFactory.h"
#include "webrtc/testing/TestNetwork.h"

#include "webrtc/WebRtcError.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::webrtc {

// A controller peer and a host peer over webrtcbin, each in a namespace of a TestNetwork, that
// hand their candidates to each other in-process (held back until the other side has its remote
// description), as the signalling would. The host's remote data channel waits here until taken.
class NamespacePeers {
public:
    struct Side : PeerConnectionDelegate {
        std::unique_ptr<PeerConnection> peer;
        Side *other = nullptr;
        std::vector<IceCandidate> generated;
        std::vector<IceCandidate> held;
        std::vector<IceConnectionState> iceStates;
        std::unique_ptr<DataChannel> remoteChannel;
        std::vector<std::shared_ptr<room::RemoteVideoTrack>> receivedTracks;
        // Runs on the new peer before the controller makes its offer and before the host applies it.
        std::function<void(PeerConnection &)> prepare;
        int callsAfterClose = 0;
        bool closed = false;

        void peerConnectionIceStateChanged(PeerConnection &, IceConnectionState state) override;
        void peerConnectionGeneratedCandidate(PeerConnection &, const IceCandidate &candidate) override;
        void peerConnectionOpenedDataChannel(PeerConnection &, std::unique_ptr<DataChannel> channel) override;
        void peerConnectionReceivedVideoTrack(PeerConnection &,
                                              const std::shared_ptr<room::RemoteVideoTrack> &track) override;
        void take(const IceCandidate &candidate);
        void remoteDescriptionSet();
        // Closes the connection; every delegate call after it counts in callsAfterClose.
        void close();
    };

    // None, with the reason, when the namespaces or the peers cannot be made.
    static std::unique_ptr<NamespacePeers> make(std::string &why);
    ~NamespacePeers();

    // The controller adds a receive-only video transceiver and the ordered channel `label`,
    // offers; the host answers. Returns the offer. The controller's channel: controllerChannel.
    QCoro::Task<SessionDescription> negotiate(std::string label);

    Side controller;
    Side host;
    std::unique_ptr<DataChannel> controllerChannel;

private:
    NamespacePeers() = default;
    std::unique_ptr<PeerConnection> makeIn(const std::string &ns, Side &side);

    GstPeerConnectionFactory m_factory;
    std::unique_ptr<TestNetwork> m_network;
};

}  // namespace tolvan::webrtc
