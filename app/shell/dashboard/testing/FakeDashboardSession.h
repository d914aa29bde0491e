#pragma once
#include "shell/dashboard/DashboardSession.h"

#include <algorithm>
#include <coroutine>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::dashboard {

// The controller session as the dashboard sees it: state set by the test, calls recorded in
// order. Selecting a host follows the model's rule (only a host listed online is selected); a
// host refresh is dropped while the refreshing flag is set, as the model drops it. An
// availability refresh (a disconnect) stays under way until the test finishes it when
// `holdRefresh` (`holdDisconnect`) is set.
class FakeDashboardSession final : public DashboardSession {
public:
    controller::RemoteSessionState model;
    std::vector<std::string> calls;
    bool holdRefresh = false;
    bool holdDisconnect = false;

    const controller::RemoteSessionState &state() const override { return model; }
    void setRefreshingHosts(bool refreshing) override {
        model.isRefreshingHosts.set(refreshing);
        calls.push_back(refreshing ? "refreshing on" : "refreshing off");
    }
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) override {
        calls.push_back("availability " + userID + (reloadPairs ? " with pairs" : ""));
        if (holdRefresh) co_await Gate{*this};
    }
    QCoro::Task<> refreshHosts(bool force) override {
        if (model.isRefreshingHosts.value()) {
            calls.push_back("hosts dropped");
            co_return;
        }
        calls.push_back(force ? "hosts forced" : "hosts");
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

    void finishRefresh() { std::exchange(m_held, {}).resume(); }
    void finishDisconnect() { finishRefresh(); }
    bool refreshHeld() const { return bool(m_held); }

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
