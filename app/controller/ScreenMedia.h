#pragma once
#include "controller/MainThreadHandoff.h"
#include "controller/SessionContext.h"
#include "controller/SessionMedia.h"
#include "controller/SessionMessenger.h"

namespace tolvan::controller {

// The media side of the controller's session: takes the host's screen track from the room,
// counts its decoded frames (ScreenFrameObserver, on the track's render thread) and confirms
// them to the host with receipts on "screen.received", at most about one a second; confirms the
// direct tunnel's screen the same way over the tunnel; sends "screen.still-displayed" and the
// controller profile; and turns the room's connection events into connection states. A
// confirmed frame is what makes the session connected. Main thread only, but for the counting.
class ScreenMedia final : public SessionMedia {
public:
    static constexpr std::chrono::seconds kDirectLivenessInterval{3};
    // The track id of the receipts for the direct tunnel's screen.
    static constexpr char kDirectScreenTrackSID[] = "direct-screen";

    // Both must outlive this.
    ScreenMedia(SessionContext &context, SessionMessenger &messenger) : m_context(context), m_messenger(messenger) {}

    void trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant,
                         const room::RemoteTrackPublication &publication) override;
    void participantConnected(const std::shared_ptr<room::Room> &room,
                              const room::RoomParticipant &participant) override;
    void participantDisconnected(const std::shared_ptr<room::Room> &room,
                                 const room::RoomParticipant &participant) override;
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override;
    void reconnectStarted(const std::shared_ptr<room::Room> &room) override;
    void reconnectCompleted(const std::shared_ptr<room::Room> &room) override;

    void publishScreenReceipt(std::uint64_t frameNumber, std::shared_ptr<room::RemoteVideoTrack> track,
                              std::string trackSID, std::shared_ptr<room::Room> room) override;
    void confirmDirectScreenFrame(std::uint64_t frameCount) override;
    void sendDirectLiveness(Uptime now) override;
    QCoro::Task<> sendControllerProfile() override;

private:
    // The checks every connection event makes first: the model's room, no local end under way,
    // a connection wanted.
    bool concernsSession(const std::shared_ptr<room::Room> &room) const;
    void connectionLost();
    void sendProfile();
    // Records a decoded frame: its time and the next receipt number, which rises strictly.
    std::uint64_t recordDecodedFrame(std::uint64_t frameNumber);
    void markConnected();

    SessionContext &m_context;
    SessionMessenger &m_messenger;
    MainThreadHandoff m_mainThread;  // carries the frame observers' reports
};

}  // namespace tolvan::controller
