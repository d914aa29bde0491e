#pragma once
#include "hostsession/HostDevices.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::hostsession {

// The host's devices of the session's tests: records every call in order, as
// "remoteDisplay <id>", "refreshDesktopInventory(retry)" or "(once)", "publishDisplayState",
// "systemAction <action> <room|tunnel>", "displaySelection <id> <room|tunnel>",
// "controllerProfile <name>" and "clipboardCommand <operation>". Display records are taken from
// the display as it is; a scripted failure makes publishDisplayState throw; `onPublishDisplayState`
// stands in for what sending does. Calls that outlive the fake do no harm.
class RecordingHostDevices final : public HostDevices {
public:
    struct Record {
        std::vector<std::string> calls;
        std::optional<std::exception_ptr> displayStateFailure;
        std::function<void()> onPublishDisplayState;
    };

    Record &record() { return *m_record; }
    const std::vector<std::string> &calls() const { return m_record->calls; }
    // The calls that start with `prefix`.
    std::vector<std::string> callsOf(const std::string &prefix) const;

    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) override;
    void refreshDesktopInventory(bool retryIfUnavailable) override;
    QCoro::Task<> publishDisplayState(std::stop_token stop) override;
    QCoro::Task<> systemAction(std::stop_token stop, protocol::RemoteSystemAction action, MessagePath path) override;
    QCoro::Task<> displaySelection(std::stop_token stop, protocol::DisplaySelection selection,
                                   MessagePath path) override;
    QCoro::Task<> controllerProfile(std::stop_token stop, protocol::Uuid sessionID,
                                    protocol::ControllerDeviceProfile profile) override;
    QCoro::Task<> clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) override;

private:
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

}  // namespace tolvan::hostsession
