#pragma once
// What the host has of its devices and its direct peer tunnel until their own layers land: input
// is dropped, the clipboard and the desktops are not read, the controller's requests are left
// unanswered, and the tunnel cannot listen. The composition root makes these in one place
// (Application::makeHost), where the real ones take their place.
#include "controller/ControllerTunnel.h"
#include "host/ClipboardCoordinator.h"
#include "host/HostTunnel.h"
#include "host/InputInjector.h"
#include "host/SpaceCoordinator.h"
#include "hostsession/HostDevices.h"

namespace tolvan::shell {

// Posts nothing.
class DroppedInput final : public host::InputInjector {
public:
    void inject(const protocol::RemoteInputEvent &, std::optional<std::uint32_t>) override {}
    void releaseAll() override {}
};

// Answers every command as failed.
class UnavailableClipboard final : public host::ClipboardCoordinator {
public:
    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                         protocol::RemoteClipboardCommand command) override;
};

// Knows no desktops and tells no change: the listener ends at once.
class NoDesktopChanges final : public host::SpaceCoordinator {
public:
    std::optional<std::vector<protocol::RemoteDesktop>> desktops(const std::vector<protocol::RemoteDisplay> &) override {
        return std::nullopt;
    }
    QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) override;
};

// Describes the displays as the screen lists them, reads no desktops and leaves the
// controller's requests unanswered.
class DisplayRecordsOnly final : public hostsession::HostDevices {
public:
    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) override;
    void refreshDesktopInventory(bool) override {}
    QCoro::Task<> publishDisplayState(std::stop_token stop) override;
    QCoro::Task<> systemAction(std::stop_token stop, protocol::RemoteSystemAction action,
                               hostsession::MessagePath path) override;
    QCoro::Task<> displaySelection(std::stop_token stop, protocol::DisplaySelection selection,
                                   hostsession::MessagePath path) override;
    QCoro::Task<> controllerProfile(std::stop_token stop, protocol::Uuid sessionID,
                                    protocol::ControllerDeviceProfile profile) override;
    QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) override;
};

// What starting to listen on the stand-in tunnel fails with.
inline constexpr const char *kNoDirectTunnelText = "This build has no direct peer tunnel.";

// A tunnel that no controller reaches: starting to listen fails with kNoDirectTunnelText, so the
// host never reports itself ready for direct connections; it never has a connection.
class NoDirectTunnel final : public host::HostTunnel {
public:
    void setMessageHandler(MessageHandler) override {}
    void setConnectionPreparationHandler(ConnectionPreparation) override {}
    QCoro::Task<> startHostListening(std::stop_token stop) override;
    bool hasPeerConnection() const override { return false; }
    bool isOpen() const override { return false; }
    bool sendMessage(const std::string &, const QByteArray &) override { return false; }
    void setHostSessionBusy(bool) override {}
    QCoro::Task<> startDirectScreenShare(std::stop_token stop, std::uint32_t displayID) override;
    QCoro::Task<> stopDirectScreenShare() override;
    QCoro::Task<> stop() override;
};

// The controller's side of the same stand-in: opening fails with kNoDirectTunnelText, so a
// host that does not answer on its public route ends the attempt with that error.
class NoControllerTunnel final : public controller::ControllerTunnel {
public:
    QCoro::Task<controller::DirectPeerProxyEndpoints> connect(std::stop_token stop) override;
    QCoro::Task<> stop() override { co_return; }
    bool isOpen() const override { return false; }
    bool sendMessage(const std::string &, const QByteArray &) override { return false; }
    std::shared_ptr<room::RemoteVideoTrack> remoteDirectVideoTrack() const override { return nullptr; }
    void setMessageHandler(MessageHandler) override {}
};

}  // namespace tolvan::shell
