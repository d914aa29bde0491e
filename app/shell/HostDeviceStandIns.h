#pragma once
// What the host has of its devices and its direct peer tunnel until their own layers land: input
// is dropped, the clipboard and the desktops are not read, the controller's requests are left
// unanswered, and the tunnel cannot listen. The composition root makes these in one place
// (Application::makeHost), where the real ones take their place.
#include "hostsession/ClipboardCoordinator.h"
#include "hostsession/HostDevices.h"
#include "hostsession/InputInjector.h"
#include "hostsession/SpaceCoordinator.h"

namespace tolvan::shell {

// Posts nothing.
class DroppedInput final : public hostsession::InputInjector {
public:
    void inject(const protocol::RemoteInputEvent &, std::optional<std::uint32_t>) override {}
    void releaseAll() override {}
};

// Answers every command as failed.
class UnavailableClipboard final : public hostsession::ClipboardCoordinator {
public:
    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                         protocol::RemoteClipboardCommand command) override;
};

// Knows no desktops and tells no change: the listener ends at once.
class NoDesktopChanges final : public hostsession::SpaceCoordinator {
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

}  // namespace tolvan::shell
