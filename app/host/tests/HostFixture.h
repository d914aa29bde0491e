#pragma once
#include "account/AccountUser.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "computername/testing/FixedComputerName.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "host/HostAppModel.h"
#include "host/testing/FakeHostTunnel.h"
#include "host/testing/FakePermissionCoordinator.h"
#include "host/testing/FakePowerStateCoordinator.h"
#include "host/testing/HostAppModelAccess.h"
#include "host/testing/RecordingHostSession.h"
#include "host/testing/RecordingPipeline.h"
#include "host/testing/RecordingPortMapping.h"
#include "hostservices/testing/FakeHostServiceControl.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "log/testing/CapturingLogSink.h"
#include "room/testing/RecordingRoom.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::host::testing {

// The signed-in account as the test sets it; its token names the user unless one is set.
class SignedInUser final : public account::AccountUser {
public:
    std::optional<std::string> userID = "user-a";
    std::optional<std::string> token;
    std::optional<std::string> currentUserID() const override { return userID; }
    QCoro::Task<std::string> idToken(std::stop_token) override;
};

// A host model on doubles: virtual time, a scripted local control plane and account service on
// loopback, an in-memory keychain and defaults, the agent supervisor's fake, and recording
// collaborators and seams, the session handling among them (kept here as pointers once the
// model owns them). The model is made
// on the first host() call, so that a test can set the platform up first.
class HostFixture : public ::testing::Test {
protected:
    HostFixture();
    void TearDown() override;

    HostAppModel &host();
    HostAppState &state() { return HostAppModelAccess::context(host()).state; }
    // Destroys the model and runs what its end left queued.
    void destroyHost();

    // Signs `userID` in and starts hosting for it as the shell does (the profile sync answers 200).
    void startHosting(const std::string &userID);
    // Puts the model into a state as after enrolment: installation, localHostDeviceID.
    void enrol(const account::HostInstallation &installation);
    // A session in progress with one connected controller, as the session tells the host.
    void beginSession(const protocol::Uuid &sessionId, std::optional<protocol::Uuid> clientDeviceId,
                      QString displayName = "Ada's iPhone",
                      protocol::ControllerDeviceFamily family = protocol::ControllerDeviceFamily::iPhone);

    // The requests of a server whose target starts with `prefix`.
    static std::vector<http::CapturedRequest> requestsTo(const http::HttpTestServer &server, const QByteArray &prefix);

    log::CapturingLogSink logs;
    async::ManualClock clock;
    http::HttpTestServer controlPlane{clock};
    http::HttpTestServer accountService{clock};
    std::shared_ptr<http::HttpClient> http;  // the process's shared client
    std::string accountServiceBaseURL;        // the scripted account service unless a test sets another
    SignedInUser user;
    keychain::InMemoryKeychain keychain;
    defaults::InMemoryDefaults defaults;
    hostservices::FakeHostServiceControl hostServices;
    computername::FixedComputerName computerName;
    std::vector<std::shared_ptr<room::RecordingRoom>> rooms;      // every room the model made
    std::vector<std::shared_ptr<FakeHostTunnel>> tunnels;         // every tunnel the model made

    // The model's collaborators and seams; the model owns them once it is made.
    FakePermissionCoordinator *permissions;
    FakePowerStateCoordinator *power;
    RecordingPortMapping *portMapping;
    RecordingHostSession *session;
    RecordingPipeline *pipeline;
    // Makes the model's start-up pipeline in place of the recording one when set.
    std::function<std::unique_ptr<HostingPipeline>(HostAppModel &)> makePipeline;

private:
    HostCollaborators m_collaborators;
    std::unique_ptr<RecordingHostSession> m_session;
    std::unique_ptr<RecordingPipeline> m_pipeline;

protected:
    std::unique_ptr<HostAppModel> model;  // last: goes first
};

inline const protocol::Uuid kHostA = *protocol::Uuid::parse("A0000000-0000-4000-8000-00000000000A");
inline const protocol::Uuid kHostB = *protocol::Uuid::parse("B0000000-0000-4000-8000-00000000000B");
inline const account::HostInstallation kInstallationA{kHostA, "credential-a"};
inline const account::HostInstallation kInstallationB{kHostB, "credential-b"};

}  // namespace tolvan::host::testing
