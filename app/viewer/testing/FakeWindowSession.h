#pragma once
#include "viewer/VimbrelWindow.h"

#include <string>
#include <vector>

namespace tolvan::viewer {

// The session as the controller window sees it: state set by the test, calls recorded in order.
class FakeWindowSession final : public WindowSession {
public:
    controller::RemoteSessionState model;
    std::vector<std::string> calls;
    bool systemActionSent = true;

    const controller::RemoteSessionState &state() const override { return model; }
    void setAppInBackground(bool inBackground) override {
        calls.push_back(inBackground ? "background" : "foreground");
    }
    void selectDisplay(std::uint32_t displayID) override { calls.push_back("display " + std::to_string(displayID)); }
    bool sendSystemAction(protocol::RemoteSystemAction) override {
        calls.push_back("system action");
        return systemActionSent;
    }
    void refreshVideoView() override { calls.push_back("refresh video"); }
    QCoro::Task<> disconnect() override {
        calls.push_back("disconnect");
        co_return;
    }
};

}  // namespace tolvan::viewer
