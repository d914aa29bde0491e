// One connection attempt through the model: the route to the host's control plane, the
// registration of this controller there, the session request, the room or the tunnel, and the
// wait for the first decoded frame; and the host selection before it.
#include "RealSessionFixture.h"

#include "controller/DirectControllerID.h"
#include "controller/HostSelection.h"
#include "http/HttpError.h"
#include "log/testing/CapturingLogSink.h"

namespace tolvan::controller {
namespace {

using account::ClientInstallation;
using protocol::HostConnectionState;
using protocol::Json;

const protocol::Uuid kThisMac = testUuid(0x99);

class Attempt : public RealSessionTest {
protected:
    // The paired route: this computer's host id and credential are known and alpha is paired.
    void pairWithAlpha(bool ownHostKnown = true) {
        signIn();
        if (ownHostKnown) {
            model->setExcludedHostID(kThisMac);
            model->setMacHostCredential("this-mac-credential");
        }
        parts().pairedHostEndpoints.emplace(alpha.hostDeviceId, *protocol::Url::parse("https://paired.example:8443"));
    }
    std::vector<std::string> requestedURLs() const {
        std::vector<std::string> urls;
        for (const auto &r : http->requests) urls.push_back(r.method.toStdString() + " " + r.url.toStdString());
        return urls;
    }
    static Json bodyOf(const http::HttpRequest &request) { return protocol::parseJson(request.body->toStdString()); }
};

// MARK: routes

struct RouteCase {
    const char *name = "";
    std::optional<std::string> endpoint = std::nullopt;  // the host's published endpoint
    bool paired = false;
    bool ownHostKnown = true;  // this computer's host id and credential, for the paired route
    int health = 200;
    std::optional<std::string> probed = std::nullopt;  // the health request's URL
    bool tunnel = false;
    bool registers = true;
    std::optional<QString> roomURL = std::nullopt;  // where the attempt joins the room
    std::optional<QString> error = std::nullopt;
    // What the hosts' availability says; none: it cannot be read.
    std::optional<DirectAvailability> availability = std::nullopt;
};
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

const auto kAlphaID = testUuid(1);

class Routes : public Attempt, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, FollowTheRouteTable) {
    const auto &c = GetParam();
    auto host = alpha;
    host.endpoint = c.endpoint ? protocol::Url::parse(*c.endpoint) : std::nullopt;
    if (c.paired) pairWithAlpha(c.ownHostKnown);
    services.health = c.health;
    directAvailability = c.availability;
    connectTo({host});

    const auto probes = requestsTo("/tolvan-remote/health");
    ASSERT_EQ(probes.size(), c.probed ? 1u : 0u);
    if (c.probed) {
        EXPECT_EQ(probes[0].url.toStdString(), *c.probed);
        EXPECT_EQ(probes[0].timeout, 3s);
        EXPECT_TRUE(probes[0].headers.empty()) << "the probe carries no credential";
    }
    EXPECT_EQ(tunnels.size(), c.tunnel ? 1u : 0u);
    EXPECT_EQ(requestsTo("/tolvan-remote/clients/enroll").size(), c.registers ? 1u : 0u);
    const auto connects = currentRoom()->connectCalls();
    ASSERT_EQ(connects.size(), c.roomURL ? 1u : 0u);
    if (c.roomURL) {
        EXPECT_EQ(connects[0].url, *c.roomURL);
        EXPECT_EQ(connects[0].token, "media-token");
    }
    EXPECT_EQ(error(), c.error);
    if (c.error) {
        EXPECT_EQ(requestsTo("/tolvan-remote/sessions").size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    testing::Values(
        RouteCase{.name = "PairedAndHealthy",
                  .endpoint = "https://alpha.example:8443",
                  .paired = true,
                  .probed = "https://paired.example:8443/tolvan-remote/health",
                  .registers = false,
                  .roomURL = "wss://paired.example:8443"},
        RouteCase{.name = "PairedButUnhealthy",
                  .endpoint = "https://alpha.example:8443",
                  .paired = true,
                  .health = 503,
                  .probed = "https://paired.example:8443/tolvan-remote/health",
                  .registers = false,
                  .error = "This Mac did not respond at its current public endpoint."},
        RouteCase{.name = "PairedWhileThisMacIsUnknown",
                  .endpoint = "https://alpha.example:8443",
                  .paired = true,
                  .ownHostKnown = false,
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .roomURL = "wss://alpha.example:8443"},
        RouteCase{.name = "PublishedAndHealthy",
                  .endpoint = "https://alpha.example:8443/base",
                  .probed = "https://alpha.example:8443/base/tolvan-remote/health",
                  .roomURL = "wss://alpha.example:8443"},
        RouteCase{.name = "PublishedButNotFound",
                  .endpoint = "https://alpha.example:8443",
                  .health = 404,
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .tunnel = true},
        RouteCase{.name = "PublishedButNoContent",
                  .endpoint = "https://alpha.example:8443",
                  .health = 204,
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .tunnel = true},
        RouteCase{.name = "PublishedOverPlainHttp", .endpoint = "http://alpha.example:8081", .tunnel = true},
        RouteCase{.name = "PublishedWithTheSchemeInCapitals", .endpoint = "HTTPS://alpha.example:8443", .tunnel = true},
        RouteCase{.name = "NotPublished", .tunnel = true},
        // The host's own word on its direct listening and its public route.
        RouteCase{.name = "ListeningWithoutAPublicRoute",
                  .endpoint = "https://alpha.example:8443",
                  .tunnel = true,
                  .availability = DirectAvailability{{kAlphaID, {false}}}},
        RouteCase{.name = "ListeningWithAPublicRouteThatFails",
                  .endpoint = "https://alpha.example:8443",
                  .health = 503,
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .tunnel = true,
                  .availability = DirectAvailability{{kAlphaID, {true}}}},
        RouteCase{.name = "NotListeningButPublishedAndHealthy",
                  .endpoint = "https://alpha.example:8443",
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .roomURL = "wss://alpha.example:8443",
                  .availability = DirectAvailability{}},
        RouteCase{.name = "NotListeningAndUnhealthy",
                  .endpoint = "https://alpha.example:8443",
                  .health = 503,
                  .probed = "https://alpha.example:8443/tolvan-remote/health",
                  .registers = false,
                  .error = "This Mac did not respond at its current public endpoint.",
                  .availability = DirectAvailability{}},
        RouteCase{.name = "NotListeningAndNotPublished",
                  .registers = false,
                  .error = "This Mac did not respond at its current public endpoint.",
                  .availability = DirectAvailability{{testUuid(2), {}}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The database may not answer the read of the hosts' direct availability (the signalling store
// gives it 10 s): the probe of the published endpoint goes on beside it, and a host that answers
// there is joined at once. One that does not answer waits for the read, then for the tunnel.
TEST_F(Attempt, AnUnansweredAvailabilityReadHoldsNoProbeBack) {
    availabilityUnanswered = true;
    connectTo({alpha});
    EXPECT_EQ(requestsTo("/tolvan-remote/health").size(), 1u);
    ASSERT_EQ(currentRoom()->connectCalls().size(), 1u) << stage();
    EXPECT_EQ(currentRoom()->connectCalls()[0].url, QStringLiteral("wss://mac.example:8443"));
    EXPECT_TRUE(tunnels.empty());
    disconnect();

    services.health = 503;
    connectSelected();
    EXPECT_EQ(requestsTo("/tolvan-remote/health").size(), 2u);
    EXPECT_TRUE(tunnels.empty()) << "the tunnel opened before the availability was read";
    clock.advance(10s);
    EXPECT_EQ(tunnels.size(), 1u) << "the host's availability could not be read: the tunnel is tried";
}

TEST_F(Attempt, APairedHostGetsTheGrantAndNeverThisUsersToken) {
    pairWithAlpha();
    connectTo({alpha});
    const auto grants = requestsTo("/pairing/grant");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].url.toStdString(), "https://account.example/tolvanRemoteAccess/v1/me/hosts/" +
                                               kThisMac.toLowerString() + "/pairing/grant");
    EXPECT_EQ(bodyOf(grants[0]).value("targetHostId", ""), alpha.hostDeviceId.toLowerString());

    const auto sessions = requestsTo("/tolvan-remote/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].url.toStdString(), "https://paired.example:8443/tolvan-remote/sessions");
    EXPECT_EQ(bodyOf(sessions[0]),
              (Json{{"hostDeviceId", alpha.hostDeviceId.toString()}, {"pairGrant", "pair-grant"}}));
    EXPECT_FALSE(carriesAccountToken(sessions[0]));
    EXPECT_FALSE(authorization(sessions[0]));
    EXPECT_EQ(requestsTo("/tolvan-remote/devices/bind").size(), 0u);
    EXPECT_EQ(accountTokens, 0) << "nothing asked for this user's token on the way to another account's Mac";
    EXPECT_EQ(state().activeSessionCredential, "session-credential");

    // The session ends with its own credential, again without the account's token.
    disconnect();
    const auto ends = http->requestsOf("DELETE");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(authorization(ends[0]), "Bearer session-credential");
    EXPECT_FALSE(carriesAccountToken(ends[0]));
}

TEST_F(Attempt, TheAccountsOwnHostIsAskedWithTheAccountToken) {
    connectTo({alpha});
    for (const auto *path : {"/tolvan-remote/clients/enroll", "/tolvan-remote/sessions"}) {
        const auto sent = requestsTo(path);
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(http::lastHeader(sent[0].headers, "X-Account-Token"), "account-id-token") << path;
    }
}

struct PairedSessionCase {
    const char *name;
    std::optional<std::string> credential;
};
class PairedSessionCredential : public Attempt, public testing::WithParamInterface<PairedSessionCase> {};

TEST_P(PairedSessionCredential, IsRequired) {
    services.sessionCredential = GetParam().credential;
    pairWithAlpha();
    connectTo({alpha});
    EXPECT_EQ(error(), "The remote service returned an invalid response.");
    EXPECT_TRUE(currentRoom()->connectCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Missing, PairedSessionCredential,
                         testing::Values(PairedSessionCase{"Absent", std::nullopt}, PairedSessionCase{"Empty", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Attempt, AnUnpairedSessionWithoutItsOwnCredentialIsEndedWithTheInstallations) {
    services.sessionCredential = std::nullopt;
    connectTo({alpha});
    EXPECT_EQ(state().activeSessionCredential, "enrolled-credential-1");
    disconnect();
    const auto ends = http->requestsOf("DELETE");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].url.toStdString(),
              "https://mac.example:8443/tolvan-remote/sessions/" + ScriptedServices::sessionID().toString());
    EXPECT_EQ(authorization(ends[0]), "Bearer enrolled-credential-1");
}

TEST_F(Attempt, TheStagesNameWhereAnAttemptFailed) {
    log::CapturingLogSink log;
    services.session = ScriptedServices::Answer{500, "{}"};
    connectTo({alpha});
    EXPECT_TRUE(log.contains("RemoteConnection", "Resolved selected Host: mac.example:8443"));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "Connection attempt failed at Requesting a remote session: Remote service error (500).");

    services.session.reset();
    services.bind = ScriptedServices::refusal(500, "The control plane could not store this change.");
    clock.advance(1s);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], "Connection attempt failed at Registering this device with the Mac: "
                          "The control plane could not store this change.");
}

TEST_F(Attempt, ABusyAnswerToTheSessionRequestMarksTheMacBusy) {
    services.session = ScriptedServices::refusal(409, "This Mac is busy with another device.");
    connectTo({alpha});
    EXPECT_TRUE(state().busyHostIDs.value().contains(alpha.hostDeviceId));
    EXPECT_EQ(state().desiredHost, std::nullopt);
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(status(), "Disconnected.") << "the loop's end follows the busy notice";
}

TEST_F(Attempt, ASignOutDuringTheProbeLeavesTheRegistrationUnconfigured) {
    offer({alpha});
    http->holdNext();  // the health probe
    model->connect();
    clock.drain();
    ASSERT_TRUE(http->isHolding());
    parts().authenticatedUserID.reset();
    http->releaseHeld();
    clock.drain();
    EXPECT_EQ(error(), "The remote service is not configured in this build.");
    EXPECT_TRUE(requestsTo("/tolvan-remote/clients/enroll").empty());
    clock.advance(1s);
    EXPECT_EQ(state().connectTask, nullptr) << "without a user the loop ends";
}

// MARK: the direct route

TEST_F(Attempt, TheDirectRouteOpensTheTunnelAndReachesTheHostThroughIt) {
    connectTo({plainAlpha});
    ASSERT_EQ(tunnels.size(), 1u);
    const auto &made = tunnels[0];
    EXPECT_EQ(made.userID, "user-1");
    EXPECT_EQ(made.hostDeviceID, alpha.hostDeviceId);
    EXPECT_EQ(made.controllerDeviceID, directControllerID(defaults)) << "the stored id, made on first use";
    EXPECT_TRUE(made.tunnel->handler) << "the host's messages reach the model";
    EXPECT_EQ(state().directPeerTunnel, made.tunnel);
    const auto sessions = requestsTo("/tolvan-remote/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].url.toStdString(), "http://127.0.0.1:58080/tolvan-remote/sessions");
    EXPECT_EQ(stage(), HostConnectionAttempt::kStageWaitingForDirect);
    EXPECT_EQ(status(), "Waiting for the Mac screen…");
    EXPECT_TRUE(currentRoom()->connectCalls().empty());
}

TEST_F(Attempt, ATunnelThatCannotOpenIsStoppedAndForgotten) {
    prepareTunnel = [](FakeControllerTunnel &tunnel) {
        tunnel.connectFailure = std::make_exception_ptr(http::HttpError(http::HttpError::Kind::TimedOut, "no answer"));
    };
    connectTo({plainAlpha});
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].tunnel->stops, 1);
    EXPECT_EQ(state().directPeerTunnel, nullptr);
    EXPECT_EQ(error(), "The request timed out.");
    EXPECT_EQ(printed.at(0), "Connection attempt failed at Opening a direct peer connection: The request timed out.");
    EXPECT_TRUE(requestsTo("/tolvan-remote/clients/enroll").empty());
}

TEST_F(Attempt, TheDirectRouteShowsItsOwnStatusWhileItOpens) {
    std::vector<QString> statuses;
    const auto watching = model->state().statusMessage.observe([&](const QString &s) { statuses.push_back(s); });
    connectTo({plainAlpha});
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), QStringLiteral("Connecting directly to Alpha…")),
              statuses.end());
}

struct ControllerIDCase {
    const char *name;
    std::optional<QString> stored;
    bool kept;
};
class DirectControllerIDs : public Attempt, public testing::WithParamInterface<ControllerIDCase> {};

TEST_P(DirectControllerIDs, AreMadeOnceAndKeptInLowerCase) {
    if (GetParam().stored) defaults.setString(kDirectControllerIDKey, *GetParam().stored);
    const auto id = directControllerID(defaults);
    const auto stored = defaults.string(kDirectControllerIDKey);
    ASSERT_TRUE(stored);
    if (GetParam().kept) {
        EXPECT_EQ(id, *protocol::Uuid::parse(GetParam().stored->toStdString()));
        EXPECT_EQ(*stored, *GetParam().stored);
    } else {
        EXPECT_EQ(*stored, QString::fromStdString(id.toLowerString()));
    }
    EXPECT_EQ(directControllerID(defaults), id);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, DirectControllerIDs,
    testing::Values(ControllerIDCase{"None", std::nullopt, false},
                    ControllerIDCase{"NotAUuid", QStringLiteral("controller-7"), false},
                    ControllerIDCase{"AUuid", QStringLiteral("0F8E2A10-6C1B-4E55-9D2B-7C4A1E3F5B60"), true}),
    [](const auto &info) { return std::string(info.param.name); });

// MARK: registration

struct StoredItem {
    QString service;
    QString account;
    std::string credential;
    keychain::KeychainPlace place = keychain::KeychainPlace::Primary;
};
struct RegistrationCase {
    const char *name;
    std::vector<StoredItem> stored = {};
    ScriptedServices::Answer bind;
    std::optional<std::string> bound = std::nullopt;  // the credential sent to the bind
    bool enrols = false;
    std::optional<std::string> sessionCredential = std::nullopt;  // what the session request presents
    std::optional<QString> error = std::nullopt;
};
void PrintTo(const RegistrationCase &c, std::ostream *os) { *os << c.name; }

class Registration : public Attempt, public testing::WithParamInterface<RegistrationCase> {};

const QString kHostAccount = QStringLiteral("client-installation:user-1:ab000000-0000-0000-0000-000000000001");
const QString kUserAccount = QStringLiteral("client-installation:user-1");
const QString kLegacyAccount = QStringLiteral("client-installation");
const QString kBetasAccount = QStringLiteral("client-installation:user-1:ab000000-0000-0000-0000-000000000002");

TEST_P(Registration, SendsOnlyThisHostsOwnCredentialAndEnrolsWithoutOne) {
    const auto &c = GetParam();
    for (const auto &item : c.stored) keep(item.account, {testUuid(0x77), item.credential}, item.service, item.place);
    services.bind = c.bind;
    computerName.name = QStringLiteral("Ada’s Laptop");
    connectTo({alpha});

    const auto binds = requestsTo("/tolvan-remote/devices/bind");
    ASSERT_EQ(binds.size(), c.bound ? 1u : 0u);
    if (c.bound) {
        EXPECT_EQ(authorization(binds[0]), QByteArray::fromStdString("Bearer " + *c.bound));
    }
    const auto enrolments = requestsTo("/tolvan-remote/clients/enroll");
    ASSERT_EQ(enrolments.size(), c.enrols ? 1u : 0u);
    if (c.enrols) {
        EXPECT_EQ(bodyOf(enrolments[0]), (Json{{"displayName", "Ada’s Laptop"}}));
        EXPECT_FALSE(authorization(enrolments[0]));
    }
    EXPECT_EQ(error(), c.error);
    if (c.error) return;

    const auto sessions = requestsTo("/tolvan-remote/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(authorization(sessions[0]), QByteArray::fromStdString("Bearer " + *c.sessionCredential));
    const auto keptForHost = kept(kHostAccount);
    ASSERT_TRUE(keptForHost);
    EXPECT_EQ(keptForHost->credential, *c.sessionCredential);
    EXPECT_EQ(state().installation.value(), keptForHost);
    // Items kept elsewhere stay as they were.
    for (const auto &item : c.stored) {
        if (item.account == kHostAccount && item.service == account::kCredentialService) continue;
        const auto other = kept(item.account, item.service, item.place);
        ASSERT_TRUE(other) << item.account.toStdString();
        EXPECT_EQ(other->credential, item.credential);
    }
}

const ScriptedServices::Answer kBound{200, "{}"};

INSTANTIATE_TEST_SUITE_P(
    Keychain, Registration,
    testing::Values(RegistrationCase{.name = "NothingKept",
                                     .bind = kBound,
                                     .enrols = true,
                                     .sessionCredential = "enrolled-credential-1"},
                    RegistrationCase{.name = "KeptForThisHost",
                                     .stored = {{account::kCredentialService, kHostAccount, "host-credential"}},
                                     .bind = kBound,
                                     .bound = "host-credential",
                                     .sessionCredential = "host-credential"},
                    RegistrationCase{.name = "KeptForThisHostByAnEarlierBuild",
                                     .stored = {{account::kLegacyCredentialService, kHostAccount, "older-credential",
                                                 keychain::KeychainPlace::FileBased}},
                                     .bind = kBound,
                                     .bound = "older-credential",
                                     .sessionCredential = "older-credential"},
                    RegistrationCase{.name = "KeptForThisHostButUnknownThere",
                                     .stored = {{account::kCredentialService, kHostAccount, "stale"}},
                                     .bind = ScriptedServices::refusal(401, "This installation is not known here."),
                                     .bound = "stale",
                                     .enrols = true,
                                     .sessionCredential = "enrolled-credential-1"},
                    RegistrationCase{.name = "OnlyForAnotherHost",
                                     .stored = {{account::kCredentialService, kBetasAccount, "betas-credential"}},
                                     .bind = kBound,
                                     .enrols = true,
                                     .sessionCredential = "enrolled-credential-1"},
                    RegistrationCase{.name = "OnlyUserWide",
                                     .stored = {{account::kCredentialService, kUserAccount, "user-wide"}},
                                     .bind = kBound,
                                     .enrols = true,
                                     .sessionCredential = "enrolled-credential-1"},
                    RegistrationCase{.name = "OnlyUnscoped",
                                     .stored = {{account::kCredentialService, kLegacyAccount, "unscoped"}},
                                     .bind = kBound,
                                     .enrols = true,
                                     .sessionCredential = "enrolled-credential-1"},
                    RegistrationCase{.name = "UserWideAndThisHosts",
                                     .stored = {{account::kCredentialService, kUserAccount, "user-wide"},
                                                {account::kCredentialService, kHostAccount, "host-credential"}},
                                     .bind = kBound,
                                     .bound = "host-credential",
                                     .sessionCredential = "host-credential"},
                    RegistrationCase{.name = "RefusedForAnotherAccount",
                                     .stored = {{account::kCredentialService, kHostAccount, "host-credential"}},
                                     .bind = ScriptedServices::refusal(403, "Device belongs to a different account."),
                                     .bound = "host-credential",
                                     .error = "Device belongs to a different account."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Attempt, TheNextAttemptBindsWithTheEnrolledInstallation) {
    connectTo({alpha});
    disconnect();
    connectSelected();
    const auto binds = requestsTo("/tolvan-remote/devices/bind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(authorization(binds[0]), "Bearer enrolled-credential-1");
    EXPECT_EQ(services.enrolments, 1);
}

TEST_F(Attempt, AKeychainFailureEndsTheAttempt) {
    keychain.failNext(keychain::InMemoryKeychain::Call::Read, keychain::KeychainPlace::Primary,
                      keychain::status::interactionNotAllowed);
    connectTo({alpha});
    EXPECT_TRUE(requestsTo("/tolvan-remote/clients/enroll").empty());
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("Connection attempt failed at Registering this device with the Mac: "));
}

TEST_F(Attempt, AUserChangeDuringTheBindSavesNothing) {
    keep(kHostAccount, {testUuid(0x77), "host-credential"});
    const int writesBefore = keychain.writes();
    offer({alpha});
    http->holdNext();  // the health probe
    model->connect();
    clock.drain();
    http->releaseHeld();
    http->holdNext();  // the bind
    clock.drain();
    ASSERT_TRUE(http->isHolding());
    ASSERT_EQ(requestsTo("/tolvan-remote/devices/bind").size(), 1u);
    parts().authenticatedUserID = "user-2";
    http->releaseHeld();
    clock.drain();
    EXPECT_EQ(error(), "The connection attempt was stopped.");
    EXPECT_EQ(keychain.writes(), writesBefore);
    EXPECT_EQ(state().installation.value(), std::nullopt);
    EXPECT_TRUE(requestsTo("/tolvan-remote/sessions").empty());
}

// MARK: the first frame

TEST_F(Attempt, TheScreenMustShowWithinTheAttemptsTimeLimit) {
    connectTo({alpha});
    clock.advance(40s - 1ms);
    EXPECT_EQ(stage(), HostConnectionAttempt::kStageWaitingForFrame);
    EXPECT_TRUE(printed.empty());
    clock.advance(1ms);
    EXPECT_EQ(error(), "The Mac did not show its screen in time.");
    EXPECT_EQ(printed.at(0), "Connection attempt failed at Waiting for a decoded Mac screen frame: "
                             "The Mac did not show its screen in time.");
    EXPECT_GE(rooms.front()->disconnectCount(), 1);
}

TEST_F(Attempt, AHiddenViewerConfirmsTheTrackWhileItWaitsForTheFirstFrame) {
    connectTo({alpha});
    model->setAppInBackground(true);
    const auto track = hostPublishesScreen();
    EXPECT_EQ(track->rendererCount(), 0u);
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(receipts(), (std::vector<protocol::ScreenReceipt>{{"TR_screen", 2}}))
        << "the wait raises the number, then the receipt's rule";
    EXPECT_EQ(connection(), HostConnectionState::connected());
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(state().connectionTimeoutTask, nullptr) << "the attempt is over";
}

TEST_F(Attempt, AMediaFailureEndsTheWaitForTheFirstFrame) {
    connectTo({alpha});
    currentRoom()->addRemoteParticipant({"PA_host", hostIdentity(alpha)});
    currentRoom()->removeRemoteParticipant({"PA_host", hostIdentity(alpha)});
    clock.drain();
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(error(), "This Mac did not respond at its current public endpoint.");
    EXPECT_EQ(connection(), HostConnectionState::reconnecting(1));
}

TEST_F(Attempt, ARoomThatCannotBeJoinedFailsTheAttempt) {
    offer({alpha});
    http->holdNext();  // the health probe: by then the loop has made the attempt's room
    model->connect();
    clock.drain();
    ASSERT_EQ(rooms.size(), 1u);
    rooms[0]->failNextConnect(room::RoomError(room::RoomError::Case::unauthorized));
    http->releaseHeld();
    clock.drain();
    EXPECT_EQ(error(), QString::fromUtf8(room::RoomError::textOf(room::RoomError::Case::unauthorized)));
    EXPECT_EQ(printed.at(0), "Connection attempt failed at Connecting to the Mac's screen service: " +
                                 std::string(room::RoomError::textOf(room::RoomError::Case::unauthorized)));
    EXPECT_TRUE(sentOn("controller.profile").empty());
}

// MARK: selecting a host

struct SelectionCase {
    const char *name;
    protocol::Uuid id;
    std::optional<protocol::Uuid> selected;
    const char *status;
};
class Selection : public SessionTest, public testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, PicksOnlyAnOnlineHost) {
    signIn();
    parts().hostAvailability.set({{onlineHost(1, "Alpha")}, {onlineHost(2, "Beta")}});
    model->setSelectedHostID(testUuid(1));
    model->selectHost(GetParam().id);
    EXPECT_EQ(state().selectedHostID.value(), GetParam().selected);
    EXPECT_EQ(status(), GetParam().status);
    EXPECT_EQ(state().connectTask, nullptr) << "selecting never connects";
}

INSTANTIATE_TEST_SUITE_P(Hosts, Selection,
                         testing::Values(SelectionCase{"Online", testUuid(1), testUuid(1), "Selected Alpha."},
                                         SelectionCase{"Offline", testUuid(2), testUuid(1), "Beta is offline."},
                                         SelectionCase{"Unknown", testUuid(3), testUuid(1),
                                                       "This Mac is no longer available."}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::controller
