#pragma once
#include "FakeControlPlane.h"
#include "ObservedRoom.h"
#include "account/AccountUser.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "computername/testing/FixedComputerName.h"
#include "core/MessageEnvelope.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "host/HostAppModel.h"
#include "host/testing/FakeHostTunnel.h"
#include "host/testing/FakePermissionCoordinator.h"
#include "host/testing/FakePowerStateCoordinator.h"
#include "host/testing/HostAppModelAccess.h"
#include "host/testing/RecordingPipeline.h"
#include "host/testing/RecordingPortMapping.h"
#include "hostservices/testing/FakeHostServiceControl.h"
#include "hostsession/HostSessionHandling.h"
#include "hostsession/testing/FakeSpaceCoordinator.h"
#include "hostsession/testing/RecordingClipboardCoordinator.h"
#include "hostsession/testing/RecordingHostDevices.h"
#include "hostsession/testing/RecordingInputInjector.h"
#include "hostsession/testing/RecordingSessionLog.h"
#include "hostsession/testing/SessionAccess.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "room/LocalVideoTrack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvan::hostsession::testing {

using namespace std::chrono_literals;
using protocol::HostConnectionState;
using protocol::Uuid;

// The signed-in user of the tests.
class TestUser final : public account::AccountUser {
public:
    std::optional<std::string> userID = "user-1";
    std::optional<std::string> currentUserID() const override { return userID; }
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return std::string("id-token"); }
};

// A capturer whose track is made in its room once its start is let through (at once unless the
// test holds starts); it tells the timeline of its start and stop.
class TimelineCapturer final : public ScreenCapturer {
public:
    TimelineCapturer(room::Room &room, std::function<void(std::string)> onCall,
                     std::optional<async::OneShot<bool>> hold)
        : m_room(room), m_onCall(std::move(onCall)), m_hold(std::move(hold)) {}
    QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> start(std::stop_token stop, std::uint32_t displayID) override {
        m_onCall("capture start " + std::to_string(displayID));
        if (m_hold) co_await m_hold->wait(stop);
        co_return m_room.createVideoTrack("screen-" + std::to_string(displayID), room::TrackSource::ScreenShare, {});
    }
    QCoro::Task<> stop() override {
        m_onCall("capture stop");
        co_return;
    }

private:
    room::Room &m_room;
    std::function<void(std::string)> m_onCall;
    std::optional<async::OneShot<bool>> m_hold;
};

// A host model with its real session handling, on virtual time: the control plane in the test
// process, recording rooms (one per session), recording devices and collaborators, and one
// timeline of the calls whose order matters: the rooms', the capturers', the display state and,
// once a tunnel is open, the tunnel's (its own list has them too). Sessions are offered by the
// control plane and claimed by the 0.25 s poll.
class SessionFixture : public ::testing::Test {
protected:
    inline static const Uuid kHostID = *Uuid::parse("0F6D2C3A-1111-4A5B-8C9D-0123456789AB");
    inline static const Uuid kClientID = *Uuid::parse("5B2E7A10-2222-4C3D-9E8F-FEDCBA987654");

    void SetUp() override;
    void TearDown() override;

    host::HostAppState &state() { return host::testing::HostAppModelAccess::context(*model).state; }
    SessionState &sessionState() { return SessionAccess::state(*session); }
    // The room of the session connected last.
    room::RecordingRoom &room() { return rooms.back()->inner(); }
    std::string controllerIdentity() const { return "client-" + kClientID.toLowerString(); }

    // Signs the user in with this host's installation and starts the session poll.
    void startPolling();
    // Starts the session poll unless one is running, as the start-up pipeline does.
    void startSessionPolling();
    // The control plane offers a session of the controller (its device id unless none), asked for
    // over `route` (none: an answer that does not tell, read as the public route).
    protocol::SessionConnection offer(std::optional<Uuid> clientDeviceId = kClientID,
                                      std::optional<std::string> name = std::string("Travel iPad"),
                                      std::optional<protocol::RequestRoute> route = protocol::RequestRoute::publicRoute);
    // Offers a session and lets the next poll claim and connect it.
    protocol::SessionConnection connect(std::optional<Uuid> clientDeviceId = kClientID);
    // The same for a controller that asked for it over the direct tunnel.
    protocol::SessionConnection connectOverTunnel();
    // Opens the host's direct tunnel (made by the availability stage in the real host).
    host::FakeHostTunnel &openTunnel();

    // The controller (or `identity`) sends one envelope as room data.
    template <class Payload>
    void send(const std::string &topic, const Payload &payload, const Uuid &session,
              std::optional<std::string> identity = std::nullopt, std::uint16_t version = 1) {
        room().receiveData({"PA_controller", identity.value_or(controllerIdentity())}, envelope(payload, session, version),
                           topic);
        clock.drain();
    }
    // The same over the tunnel.
    template <class Payload>
    void sendOverTunnel(const std::string &label, const Payload &payload, const Uuid &session,
                        std::uint16_t version = 1) {
        ASSERT_TRUE(tunnel && tunnel->messageHandler);
        tunnel->messageHandler(label, envelope(payload, session, version));
        clock.drain();
    }
    template <class Payload>
    static QByteArray envelope(const Payload &payload, const Uuid &session, std::uint16_t version = 1) {
        const protocol::MessageEnvelope<Payload> e{version, session, 7, 1, payload};
        return QByteArray::fromStdString(protocol::dumpJson(e.toJson()));
    }
    // The receipt of the current track with this frame number.
    void receipt(const Uuid &session, std::uint64_t frame, std::optional<std::string> identity = std::nullopt);
    // The messages the host sent in the room on `topic`, decoded.
    template <class Payload>
    std::vector<protocol::MessageEnvelope<Payload>> sent(const std::string &topic) {
        std::vector<protocol::MessageEnvelope<Payload>> found;
        for (const auto &r : rooms) {
            for (const auto &d : r->inner().sentData()) {
                if (d.topic != topic) continue;
                found.push_back(protocol::decode<protocol::MessageEnvelope<Payload>>(
                    protocol::parseJson(d.data.toStdString()), {}));
            }
        }
        return found;
    }
    std::vector<std::string> callsOf(const std::string &prefix) const;

    async::ManualClock clock;
    std::shared_ptr<FakeControlPlane> controlPlane = std::make_shared<FakeControlPlane>();
    TestUser user;
    keychain::InMemoryKeychain keychain;
    defaults::InMemoryDefaults defaults;
    hostservices::FakeHostServiceControl hostServices;
    computername::FixedComputerName computerName;
    std::vector<capture::DisplayInfo> displays;
    std::vector<std::string> timeline;
    std::optional<async::OneShot<bool>> holdCapture;  // capturers made while set wait for it
    std::function<void(room::RecordingRoom &)> prepareRoom;  // scripts each new room
    std::vector<std::shared_ptr<ObservedRoom>> rooms;
    std::shared_ptr<host::FakeHostTunnel> tunnel;

    hostsession::RecordingSessionLog *sessionLog = nullptr;
    host::FakePermissionCoordinator *permissions = nullptr;
    host::RecordingPortMapping *portMapping = nullptr;
    hostsession::RecordingInputInjector *injector = nullptr;
    hostsession::RecordingClipboardCoordinator *clipboard = nullptr;
    hostsession::FakeSpaceCoordinator *spaces = nullptr;
    // Set before SetUp() to give the model other devices than the recording ones (`devices` is then null).
    HostDevicesFactory makeDevices;
    RecordingHostDevices *devices = nullptr;
    HostSessionHandling *session = nullptr;
    std::unique_ptr<host::HostAppModel> model;  // last: goes first
};

}  // namespace tolvan::hostsession::testing
