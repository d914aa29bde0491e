/*
 * Stands in for the host's devices by writing each call as a line of text into a shared record,
 * which tests read whole or by prefix. The asynchronous calls finish without waiting for anything.
 */
#include "hostsession/testing/RecordingHostDevices.h"

namespace tolvan::hostsession {
namespace {

std::string pathName(MessagePath path) { return path == MessagePath::room ? "room" : "tunnel"; }

}  // namespace

std::vector<std::string> RecordingHostDevices::callsOf(const std::string &prefix) const {
    std::vector<std::string> found;
    for (const auto &call : m_record->calls) {
        // rfind() from position 0 can match only at the start, so this is a prefix test; an empty
        // prefix returns every call.
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
}

protocol::RemoteDisplay RecordingHostDevices::remoteDisplay(const capture::DisplayInfo &display) {
    m_record->calls.push_back("remoteDisplay " + std::to_string(display.id));
    return {display.id, display.name.toStdString(), display.width(), display.height(), display.scaleFactor,
            display.isMain};
}

void RecordingHostDevices::refreshDesktopInventory(bool retryIfUnavailable) {
    m_record->calls.push_back(retryIfUnavailable ? "refreshDesktopInventory(retry)" : "refreshDesktopInventory(once)");
}

QCoro::Task<> RecordingHostDevices::publishDisplayState(std::stop_token) {
    // Holds the record by its own reference, since the callback below may destroy the fake while
    // this still runs.
    const auto record = m_record;
    record->calls.push_back("publishDisplayState");
    // The call is already recorded when this throws, and the callback is skipped. The failure
    // stays set, so later calls throw too until the test clears it.
    if (record->displayStateFailure) std::rethrow_exception(*record->displayStateFailure);
    if (record->onPublishDisplayState) record->onPublishDisplayState();
    co_return;
}

QCoro::Task<> RecordingHostDevices::systemAction(std::stop_token, protocol::RemoteSystemAction action,
                                                 MessagePath path) {
    m_record->calls.push_back("systemAction " + std::string(protocol::rawValue(action)) + " " + pathName(path));
    // Makes the function a coroutine, so it returns a finished task although it awaits nothing.
    co_return;
}

QCoro::Task<> RecordingHostDevices::displaySelection(std::stop_token, protocol::DisplaySelection selection,
                                                     MessagePath path) {
    m_record->calls.push_back("displaySelection " + std::to_string(selection.displayID) + " " + pathName(path));
    co_return;
}

QCoro::Task<> RecordingHostDevices::controllerProfile(std::stop_token, protocol::Uuid,
                                                      protocol::ControllerDeviceProfile profile) {
    // Only the profile's name is recorded; the session id is left out, so a test cannot check it
    // here.
    m_record->calls.push_back("controllerProfile " + profile.displayName);
    co_return;
}

QCoro::Task<> RecordingHostDevices::clipboardCommand(std::stop_token, protocol::RemoteClipboardCommand command) {
    m_record->calls.push_back("clipboardCommand " + std::string(protocol::rawValue(command.operation)));
    co_return;
}

}  // namespace tolvan::hostsession
