#pragma once
#include "viewer/HostPicker.h"

#include <coroutine>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::viewer {

// The session as the picker sees it: state set by the test, calls recorded in order. A refresh
// of availability stays under way until the test finishes it when `holdRefresh` is set.
class FakePickerSession final : public HostPickerSession {
public:
    controller::RemoteSessionState model;
    bool connectable = false;
    std::set<protocol::Uuid> busyText;
    std::vector<std::string> calls;
    bool holdRefresh = false;

    const controller::RemoteSessionState &state() const override { return model; }
    bool canConnect() const override { return connectable; }
    QString hostStatusText(const protocol::Uuid &hostID) const override {
        return busyText.contains(hostID) ? QStringLiteral("Mac busy · In use on another device")
                                         : QStringLiteral("Online");
    }
    void selectHost(const protocol::Uuid &hostID) override { calls.push_back("select " + hostID.toString()); }
    void connect() override { calls.push_back("connect"); }
    void recheckBusyHost() override { calls.push_back("recheck"); }
    void setRefreshingHosts(bool refreshing) override {
        model.isRefreshingHosts.set(refreshing);
        calls.push_back(refreshing ? "refreshing on" : "refreshing off");
    }
    QCoro::Task<> refreshHosts(bool force) override {
        calls.push_back(force ? "reload forced" : "reload");
        co_return;
    }
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) override {
        calls.push_back("availability " + userID + (reloadPairs ? " with pairs" : ""));
        if (holdRefresh) co_await Gate{*this};
    }
    void finishRefresh() { std::exchange(m_held, {}).resume(); }
    bool refreshHeld() const { return bool(m_held); }

private:
    struct Gate {
        FakePickerSession &session;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> waiting) { session.m_held = waiting; }
        void await_resume() const {}
    };
    std::coroutine_handle<> m_held;
};

}  // namespace tolvan::viewer
