#pragma once
#include "controller/testing/FakeAvailabilityHolds.h"
#include "viewer/HostPicker.h"

#include <set>
#include <string>
#include <vector>

namespace tolvan::viewer {

// The session as the picker sees it: state set by the test, calls recorded in order, and the
// availability refresh's holds counted while they live.
class FakePickerSession final : public HostPickerSession {
public:
    controller::RemoteSessionState model;
    bool connectable = false;
    std::set<protocol::Uuid> busyText;
    std::vector<std::string> calls;
    controller::FakeAvailabilityHolds holds{calls};

    const controller::RemoteSessionState &state() const override { return model; }
    bool canConnect() const override { return connectable; }
    QString hostStatusText(const protocol::Uuid &hostID) const override {
        return busyText.contains(hostID) ? QStringLiteral("Mac busy · In use on another device")
                                         : QStringLiteral("Online");
    }
    void selectHost(const protocol::Uuid &hostID) override { calls.push_back("select " + hostID.toString()); }
    void connect() override { calls.push_back("connect"); }
    void recheckBusyHost() override { calls.push_back("recheck"); }
    QCoro::Task<> refreshHosts(bool force) override {
        calls.push_back(force ? "reload forced" : "reload");
        co_return;
    }
    async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) override { return holds.hold(kind); }
};

}  // namespace tolvan::viewer
