#include "shell/HostDeviceStandIns.h"

#include <stdexcept>

namespace tolvan::shell {

QCoro::Task<protocol::RemoteClipboardResult> UnavailableClipboard::perform(std::stop_token,
                                                                           protocol::RemoteClipboardCommand command) {
    co_return protocol::RemoteClipboardResult{command.requestID, command.operation, false, std::nullopt,
                                              "The clipboard is not available on this computer."};
}

QCoro::Task<bool> NoDesktopChanges::nextActiveSpaceChange(std::stop_token) { co_return false; }

protocol::RemoteDisplay DisplayRecordsOnly::remoteDisplay(const capture::DisplayInfo &display) {
    return {display.id,          display.name.toStdString(), display.width(), display.height(),
            display.scaleFactor, display.isMain};
}

QCoro::Task<> DisplayRecordsOnly::publishDisplayState(std::stop_token) { co_return; }
QCoro::Task<> DisplayRecordsOnly::systemAction(std::stop_token, protocol::RemoteSystemAction,
                                               hostsession::MessagePath) {
    co_return;
}
QCoro::Task<> DisplayRecordsOnly::displaySelection(std::stop_token, protocol::DisplaySelection,
                                                   hostsession::MessagePath) {
    co_return;
}
QCoro::Task<> DisplayRecordsOnly::controllerProfile(std::stop_token, protocol::Uuid,
                                                    protocol::ControllerDeviceProfile) {
    co_return;
}
QCoro::Task<> DisplayRecordsOnly::clipboardCommand(std::stop_token, protocol::RemoteClipboardCommand) { co_return; }

QCoro::Task<> NoDirectTunnel::startHostListening(std::stop_token) {
    throw std::runtime_error(kNoDirectTunnelText);
    co_return;
}
QCoro::Task<> NoDirectTunnel::startDirectScreenShare(std::stop_token, std::uint32_t) {
    throw std::runtime_error("No controller is connected over a direct tunnel.");
    co_return;
}
QCoro::Task<> NoDirectTunnel::stopDirectScreenShare() { co_return; }
QCoro::Task<> NoDirectTunnel::stop() { co_return; }

QCoro::Task<controller::DirectPeerProxyEndpoints> NoControllerTunnel::connect(std::stop_token) {
    throw std::runtime_error(kNoDirectTunnelText);
    co_return controller::DirectPeerProxyEndpoints{*protocol::Url::parse("http://127.0.0.1/"),
                                                   *protocol::Url::parse("http://127.0.0.1/")};
}

}  // namespace tolvan::shell
