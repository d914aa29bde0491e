/*
 * Each call is logged before its outcome is decided, so failed calls show up in the log too.
 */
#include "host/testing/FakeHostTunnel.h"

#include <algorithm>

namespace tolvan::host {

// Matches the whole entry, so "stopDirectScreenShare" does not count as a stop.
int FakeHostTunnel::stops() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "stop")); }

QCoro::Task<> FakeHostTunnel::startHostListening(std::stop_token) {
    calls.push_back("listen");
    if (listeningFailure) std::rethrow_exception(*listeningFailure);
    co_return;
}

bool FakeHostTunnel::sendMessage(const std::string &label, const QByteArray &data) {
    calls.push_back("send:" + label);
    // Without a multiplexer the attempt stays in the call log, but the message is not added to
    // sentMessages and the caller gets false.
    if (!hasMultiplexer) return false;
    sentMessages.emplace_back(label, data);
    return true;
}

QCoro::Task<> FakeHostTunnel::startDirectScreenShare(std::stop_token, std::uint32_t displayID) {
    calls.push_back("startDirectScreenShare:" + std::to_string(displayID));
    if (screenShareFailure) std::rethrow_exception(*screenShareFailure);
    co_return;
}

QCoro::Task<> FakeHostTunnel::stopDirectScreenShare() {
    calls.push_back("stopDirectScreenShare");
    co_return;
}

QCoro::Task<> FakeHostTunnel::stop() {
    calls.push_back("stop");
    peerConnected = false;
    open = false;
    co_return;
}

}  // namespace tolvan::host
