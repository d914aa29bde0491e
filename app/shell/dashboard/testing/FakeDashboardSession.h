#pragma once
#include "controller/testing/FakeAvailabilityHolds.h"
#include "shell/dashboard/DashboardSession.h"

#include <algorithm>
#include <coroutine>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::dashboard {

// The controller session as the dashboard sees it: state set by the test, calls recorded in
// order, and the availability refresh's holds counted while they live. Selecting a host follows the
// model's rule (only a host listed online is selected). A disconnect stays under way until the
// test finishes it when `holdDisconnect` is set.
class FakeDashboardSession final : public DashboardSession {
public:
    controller::RemoteSessionState model;
    std::vector<std::string> calls;
    controller::FakeAvailabilityHolds holds{calls};
    bool holdDisconnect = false;

    const controller::RemoteSessionState &state() const override { return model; }
    // "Online" unless the test gave a host another status.
    std::map<protocol::Uuid, QString> statusTexts;
    QString hostStatusText(const protocol::Uuid &hostID) const override {
        const auto found = statusTexts.find(hostID);
        return found != statusTexts.end() ? found->second : QStringLiteral("Online");
    }
    async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) override { return holds.hold(kind); }
    QCoro::Task<> refreshHosts(bool force) override {
        calls.push_back(force ? "hosts forced" : "hosts");
        co_return;
    }
    QCoro::Task<> disconnect() override {
        calls.push_back("disconnect");
        if (holdDisconnect) co_await Gate{*this};
    }
    void selectHost(const protocol::Uuid &hostID) override {
        calls.push_back("select " + hostID.toString());
        const auto &online = model.hostAvailability.value().online;
        if (std::ranges::any_of(online, [&](const auto &host) { return host.hostDeviceId == hostID; }))
            model.selectedHostID.set(hostID);
    }
    void connect() override { calls.push_back("connect"); }
    void refreshVideoView() override { calls.push_back("refresh video"); }

    void finishDisconnect() { std::exchange(m_held, {}).resume(); }
    bool disconnectHeld() const { return bool(m_held); }

private:
    struct Gate {
        FakeDashboardSession &session;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> waiting) { session.m_held = waiting; }
        void await_resume() const {}
    };
    std::coroutine_handle<> m_held;
};

}  // namespace tolvan::dashboard
