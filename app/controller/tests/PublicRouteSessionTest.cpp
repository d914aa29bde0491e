// The controller's session over the public route, against the real services: the control plane
// and the media server as the agent runs them, behind a real Caddy that terminates TLS with its
// own local authority and sends "/tolvan-remote/" to the control plane and the rest to the media
// server. The test plays the host (its enrolment, presence, claim, room and screen) and the
// account service. The model lists the host, connects, receives decoded frames of the published
// screen, confirms them, sends input and ends the session. Runs in a network namespace of its
// own: the media server's port is fixed.
#include "account/AccountUser.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "computername/testing/FixedComputerName.h"
#include "controller/ClientRegistration.h"
#include "controller/RemoteSessionModel.h"
#include "controller/testing/FakeControllerTunnel.h"
#include "controller/testing/FakePasteboard.h"
#include "core/ControllerDeviceProfile.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "room/WebSocketRoom.h"
#include "support/RoomEventLog.h"
#include "support/TestIdentity.h"
#include "support/TestPictures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvan::controller {
namespace {

using namespace std::chrono_literals;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;
using mediaserver::testing::RoomEventLog;
using protocol::HostConnectionState;
using protocol::Json;
using Kind = RoomEventLog::Kind;

// This key and secret go both into the control plane's environment and into the media server's key
// file. The two must match, since the host joins the media server's room with an access token that
// it got from the control plane.
constexpr char kMediaKey[] = "tk_0123456789abcdef01234567";
constexpr char kMediaSecret[] = "media-secret-for-tests";
constexpr int kRoutePort = 8443;
// The same string is Caddy's site address and the endpoint that the account service reports for
// the Mac, so the model dials exactly what Caddy serves. The certificate is issued for the address
// in it.
const std::string kRoute = "https://127.0.0.1:8443";

// The caller names the payload type that belongs to the topic, for example ScreenReceipt for
// "screen.received". The bytes are parsed as JSON first and then decoded as an envelope around
// that type.
template <class Payload>
protocol::MessageEnvelope<Payload> envelopeOf(const QByteArray &data) {
    return protocol::decode<protocol::MessageEnvelope<Payload>>(protocol::parseJson(data.toStdString()),
                                                                protocol::JsonPath());
}

// Both overrides read `uid` at the time of the call, so a test can switch accounts by assigning it
// before the model starts. The identity is held by reference and must outlive this object.
class SignedInUser final : public account::AccountUser {
public:
    explicit SignedInUser(const controlplane::testing::TestIdentity &identity) : m_identity(identity) {}
    std::string uid = "ada";
    std::optional<std::string> currentUserID() const override { return uid; }
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return m_identity.token(uid); }

private:
    const controlplane::testing::TestIdentity &m_identity;
};

// The host's side of a session: its room, what it heard there, and its screen.
struct HostRoom {
    // The log is the room's delegate and is declared before the room, so on destruction the room
    // goes first and its delegate pointer stays valid until then. The room also keeps this
    // object's address, so a HostRoom must not be moved after it is set up; hostJoins() puts it on
    // the heap.
    RoomEventLog events;
    std::unique_ptr<room::WebSocketRoom> room;
    room::LocalTrackPublication screen;

    // Returns copies of the data events with this topic, taken from the log as it is at this
    // moment. It does not wait; first() does.
    std::vector<RoomEventLog::Event> sentTo(const std::string &topic) const {
        std::vector<RoomEventLog::Event> found;
        for (const auto &e : events.of(Kind::data)) {
            if (e.topic == topic) found.push_back(e);
        }
        return found;
    }
    // Runs the event loop until a message on the topic is there, then hands out a reference to one
    // shared slot. The next call of first() overwrites that slot, so a caller must finish with the
    // reference or decode it before asking for another topic.
    const RoomEventLog::Event &first(const std::string &topic) const {
        async::runUntil([&] { return !sentTo(topic).empty(); });
        m_seen = sentTo(topic).front();
        return m_seen;
    }

private:
    mutable RoomEventLog::Event m_seen;
};

// Member order matters here: `user` refers to `identity`, and the account service and the model
// use the clock, so those are declared earlier and destroyed later. The model comes last because
// its platform refers to many of the members above it.
class PublicRouteSession : public testing::Test {
protected:
    QTemporaryDir dir;
    controlplane::testing::TestIdentity identity;
    async::SystemClock clock;
    std::unique_ptr<ServiceProcess> controlPlane;
    std::unique_ptr<ServiceProcess> mediaServer;
    QProcess caddy;
    // These calls go straight to the control plane's port and past Caddy. The controller's
    // requests take the route instead, which is why a session it asked for carries the "public"
    // mark that hostJoins() checks.
    std::unique_ptr<LoopbackHttpClient> hostSide;  // the host's own calls to its control plane
    QSslCertificate routeRoot;                     // Caddy's local authority

    // A second authority, separate from Caddy's, which signs for the account service. The model
    // has to trust both, see makeModel().
    http::TestCertificateAuthority accountCA;
    std::unique_ptr<http::HttpTestServer> accountService;
    std::string hostID;
    std::string hostCredential;

    SignedInUser user{identity};
    // Kept in lower case because it is compared as text inside request targets and is written into
    // the grant; the test turns it back into a Uuid for the model.
    const std::string bobsMac = protocol::Uuid::random().toLowerString();
    keychain::InMemoryKeychain keychain;
    defaults::InMemoryDefaults defaults;
    FakePasteboard pasteboard;
    computername::FixedComputerName computerName;
    // Lines the model reports through its platform. The last one serves as the message when a
    // connection fails, and both tests expect the list to be empty at the end.
    std::vector<std::string> printed;
    int accountTokens = 0;  // how often a control plane got the user's account token
    std::unique_ptr<RemoteSessionModel> model;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The control plane comes before the route because the Caddyfile needs the port it was
        // given.
        startControlPlane();
        startMediaServer();
        startRoute();
        // A failed ASSERT in a helper leaves just that helper, not SetUp(), so the failure has to
        // be looked up here before the host is enrolled.
        if (HasFatalFailure()) return;
        enrolHost();
        serveAccount();
        computerName.name = QStringLiteral("Travel Laptop");
    }
    void TearDown() override {
        // The model goes first, while the services it talks to are still running and the members
        // its callbacks capture still exist.
        model.reset();
        // GoogleTest calls TearDown() even after a fatal failure in SetUp(), so Caddy may never
        // have started. If it did, it gets five seconds to end by itself before it is killed.
        if (caddy.state() != QProcess::NotRunning) {
            caddy.terminate();
            if (!caddy.waitForFinished(5000)) caddy.kill();
        }
    }

    std::string path(const char *name) const { return dir.filePath(name).toStdString(); }

    void startControlPlane() {
        // Port 0 lets the system choose a free port, and the database lies in the temporary
        // directory, so each test starts with an empty one. The identity's keys are published to a
        // file there too, and the control plane gets their URL, so that it can check the tokens
        // this test signs.
        controlPlane = std::make_unique<ServiceProcess>(
            TOLVAN_CONTROL_PLANE_EXECUTABLE, std::vector<std::string>{},
            std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                               {"PORT", "0"},
                                               {"DATABASE_PATH", path("control-plane.sqlite3")},
                                               {"LIVEKIT_API_KEY", kMediaKey},
                                               {"LIVEKIT_API_SECRET", kMediaSecret},
                                               {"PAIRING_HASH_KEY", "pairing-hash-key-for-tests"},
                                               {"HOST_RECOVERY_KEY", "recovery-key-for-tests"},
                                               {"TOLVAN_REMOTE_HOST_MODE", "1"},
                                               {"TOLVAN_IDENTITY_KEYS_URL", identity.publishTo(path("keys.json"))}});
        const auto port = controlPlane->waitUntilListening();
        ASSERT_TRUE(port) << "the control plane did not start";
        hostSide = std::make_unique<LoopbackHttpClient>(*port);
    }

    void startMediaServer() {
        const auto keyFile = path("livekit-keys");
        // One line of the form "key: secret". The stream is a temporary, so it is flushed and
        // closed at the end of this statement, before the server is started and reads the file.
        // Mode 0600 then leaves the secret readable to its owner alone.
        std::ofstream(keyFile) << kMediaKey << ": " << kMediaSecret << "\n";
        ::chmod(keyFile.c_str(), 0600);
        mediaServer = std::make_unique<ServiceProcess>(
            TOLVAN_MEDIA_SERVER_EXECUTABLE,
            std::vector<std::string>{"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", keyFile,
                                     "--config-body", R"({"rtc":{"tcp_port":57881}})"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        // The comparison also fails when no port was reported, since an empty optional never
        // equals a number. The port is repeated in the Caddyfile and in the host's room address,
        // so the three must change together.
        ASSERT_EQ(mediaServer->waitUntilListening(), 7880);
    }

    // Caddy with a certificate of its own local authority for 127.0.0.1, read once it is issued.
    void startRoute() {
        // No admin port is opened, no root is installed in the system's trust store and no
        // redirect listener takes the HTTP port. A client that dials an IP address sends no server
        // name, so default_sni tells Caddy which certificate to present. The `handle` blocks
        // exclude each other and leave the path as it is: a request for
        // "/tolvan-remote/hosts/enroll" reaches the control plane with its prefix, and one outside
        // "/tolvan-remote/" goes to port 7880.
        const auto caddyfile = "{\n"
                               "\tadmin off\n"
                               "\tlocal_certs\n"
                               "\tskip_install_trust\n"
                               "\tauto_https disable_redirects\n"
                               "\tdefault_sni 127.0.0.1\n"
                               "\tstorage file_system {\n\t\troot " + path("caddy") + "\n\t}\n"
                               "}\n" +
                               kRoute + " {\n"
                               "\ttls internal\n"
                               "\thandle /tolvan-remote/* {\n\t\treverse_proxy 127.0.0.1:" +
                               std::to_string(hostSide->port()) + "\n\t}\n"
                               "\thandle {\n\t\treverse_proxy 127.0.0.1:7880\n\t}\n"
                               "}\n";
        std::ofstream(path("Caddyfile")) << caddyfile;
        QProcessEnvironment environment;
        // This environment replaces the inherited one. Home and the XDG directories point into the
        // temporary directory, so Caddy neither reads nor leaves files in the real home.
        environment.insert("HOME", dir.path());
        environment.insert("XDG_DATA_HOME", dir.filePath("xdg-data"));
        environment.insert("XDG_CONFIG_HOME", dir.filePath("xdg-config"));
        caddy.setProcessEnvironment(environment);
        // Caddy logs to standard error, while readAll() below reads standard output; merging the
        // channels brings the log there.
        caddy.setProcessChannelMode(QProcess::MergedChannels);
        caddy.start(QStringLiteral(TOLVAN_SYSTEM_CADDY),
                    {"run", "--config", dir.filePath("Caddyfile"), "--adapter", "caddyfile"});
        ASSERT_TRUE(caddy.waitForStarted(10'000));
        QByteArray log;
        // The log is collected across reads because the awaited message may arrive in two pieces.
        // The 20 seconds apply to each wait for more output, not to the whole loop, and a Caddy
        // that exits early ends the wait as well.
        while (!log.contains("certificate obtained successfully")) {
            ASSERT_TRUE(caddy.waitForReadyRead(20'000)) << "Caddy did not get its certificate:\n" << log.toStdString();
            log += caddy.readAll();
        }
        // The path follows from the storage root in the Caddyfile. Caddy creates this authority
        // itself, so the file can be read only after the wait above.
        QFile root(dir.filePath("caddy/pki/authorities/local/root.crt"));
        ASSERT_TRUE(root.open(QIODevice::ReadOnly));
        routeRoot = QSslCertificate(root.readAll(), QSsl::Pem);
        // Text that is not a PEM certificate gives a null certificate instead of an error, so it
        // is checked here and not left to show up as a TLS failure later.
        ASSERT_FALSE(routeRoot.isNull());
    }

    // The host belongs to Ada in both tests, so this signs for "ada" whatever `user.uid` says. The
    // headers passed in are kept and the account token is added to them.
    std::map<std::string, std::string> asAda(std::map<std::string, std::string> headers = {}) const {
        headers["X-Account-Token"] = identity.token("ada");
        return headers;
    }
    // The host's status poll, which keeps it online and, with `claim`, takes its pending session.
    Json hostStatus(bool claim) {
        // The claim header is sent in both cases, as "true" or "false". A caller that just wants
        // to look, such as sessionIsOpen(), passes false so that a pending session is left for
        // hostJoins().
        const auto reply = hostSide->request("GET", "/tolvan-remote/hosts/" + hostID + "/status",
                                             asAda({{"Authorization", "Bearer " + hostCredential},
                                                    {"X-Claim-Pending-Session", claim ? "true" : "false"}}));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    }
    void enrolHost() {
        // The host has no credential yet, so Ada's account token alone vouches for this request.
        // The credential in the reply is the bearer token of each later status poll.
        const auto enrolled = hostSide->request("POST", "/tolvan-remote/hosts/enroll", asAda(),
                                                Json{{"displayName", "Ada's Mac"}}.dump());
        ASSERT_EQ(enrolled.status, 200) << enrolled.body;
        hostID = enrolled.json()["hostDeviceId"].get<std::string>();
        hostCredential = enrolled.json()["credential"].get<std::string>();
        hostStatus(false);  // online
    }
    // The account service: the profile sync; Ada's directory, which lists her Mac at its route;
    // Bob's Mac's pairing with it and the grants for it.
    void serveAccount() {
        accountService = std::make_unique<http::HttpTestServer>(clock, accountCA);
        // The handler reads `user.uid` and `hostID` when a request arrives, not now, so a test may
        // still switch the user after SetUp().
        accountService->setHandler([this](const http::CapturedRequest &request) { return answerAccount(request); });
    }
    http::ScriptedResponse answerAccount(const http::CapturedRequest &request) const {
        // Brought to lower case so that the directory, the pairing and the grant name the Mac in
        // the same form.
        const auto lowerHost = protocol::Uuid::parse(hostID)->toLowerString();
        const auto json = [](const Json &body) {
            return http::ScriptedResponse::json(200, QByteArray::fromStdString(body.dump()));
        };
        const std::string target = request.target.toStdString();
        if (target == "/tolvanRemoteAccess/v1/me/hosts") {
            // Bob's own directory is empty, so the one Mac his model lists can come only from the
            // pairing below.
            if (user.uid != "ada") return json({{"documents", Json::array()}});
            const Json fields{{"endpoint", {{"stringValue", kRoute}}},
                              {"hostDeviceId", {{"stringValue", lowerHost}}},
                              {"displayName", {{"stringValue", "Ada's Mac"}}}};
            return json({{"documents", Json::array({Json{{"name", "hosts/" + lowerHost}, {"fields", fields}}})}});
        }
        // The target is matched as a whole, so the longer ".../pairing/grant" does not end up
        // here. The model can learn the identifier in this path only from setExcludedHostID().
        if (target == "/tolvanRemoteAccess/v1/me/hosts/" + bobsMac + "/pairing") {
            return json({{"pairedMacs", Json::array({Json{{"id", protocol::Uuid::random().toString()},
                                                          {"hostDeviceId", lowerHost},
                                                          {"displayName", "Ada's Mac"},
                                                          {"peerUid", "ada"},
                                                          {"state", "accepted"},
                                                          {"endpoint", kRoute}}})}});
        }
        if (target == "/tolvanRemoteAccess/v1/me/hosts/" + bobsMac + "/pairing/grant") {
            // The grant is valid from now for 300 seconds: issued at 1000, it would expire at
            // 1300. It binds Bob, Ada's Mac and Bob's Mac together and is signed with the same
            // identity as the account tokens.
            const auto now = controlplane::testing::TestIdentity::now();
            const auto grant = identity.sign({{"iss", TOLVAN_IDENTITY_ISSUER}, {"aud", "tolvan-remote-pair-grant"},
                                              {"sub", "bob"}, {"host", lowerHost}, {"controllerHost", bobsMac},
                                              {"iat", now}, {"nbf", now}, {"exp", now + 300}},
                                             identity.header());
            return json({{"grant", grant}, {"endpoint", kRoute}});
        }
        return json(Json::object());  // the profile sync
    }
    // The host claims its pending session, joins its room and shares its screen.
    std::unique_ptr<HostRoom> hostJoins() {
        // Call this once the model has an active session, because its identifier is read below
        // without a check.
        const auto status = hostStatus(true);
        EXPECT_TRUE(status.contains("pendingSession")) << status.dump();
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value. The null tells the test to stop with its own ASSERT.
        if (!status.contains("pendingSession")) return nullptr;
        const auto pending = status["pendingSession"];
        EXPECT_EQ(pending["sessionId"], state().activeSessionId->toString());
        EXPECT_EQ(pending.value("requestRoute", ""), "public") << "the route marks what it forwards";
        auto host = std::make_unique<HostRoom>();
        host->room = std::make_unique<room::WebSocketRoom>(clock);
        // The delegate is set before connecting so that the log misses nothing that is reported
        // while the room comes up.
        host->room->setDelegate(&host->events);
        // The host joins the media server directly and without TLS; only the controller goes
        // through Caddy.
        async::runTask(host->room->connect({}, QStringLiteral("ws://127.0.0.1:7880"),
                                           QString::fromStdString(pending["accessToken"].get<std::string>())));
        auto screen = host->room->createVideoTrack("screen-1", room::TrackSource::ScreenShare, {640, 360, 15});
        // A single picture is captured, before the track is published. The tests reach "connected"
        // on this picture alone and expect the receipt to name frame 1.
        screen->capturer()->capture(mediaserver::testing::testPicture(640, 360, 0), 1000);
        host->screen = async::runTask(host->room->publishTrack({}, screen));
        return host;
    }
    void waitUntilConnected() {
        // Also stops when the connect task is gone, so a failed attempt shows up at once with the
        // last printed line instead of using up the wait.
        async::runUntil([&] {
            return state().connectionState.value() == HostConnectionState::connected() || !state().connectTask;
        });
        ASSERT_EQ(state().connectionState.value(), HostConnectionState::connected())
            << (printed.empty() ? std::string() : printed.back());
    }
    // Whether the host still has the session open at its control plane.
    bool sessionIsOpen(const protocol::Uuid &session) {
        const auto status = hostStatus(false);
        // A reply without the list counts as no open sessions. The identifiers are compared as
        // text in the form that toString() gives.
        for (const auto &id : status.value("authorizedSessionIds", Json::array())) {
            if (id == session.toString()) return true;
        }
        return false;
    }

    void makeModel() {
        // The account service's certificate comes from one authority and the route's from the
        // other. The list goes to the HTTP client and to the room as well, because the room opens
        // its own TLS connection through Caddy.
        const QList<QSslCertificate> trusted{accountCA.certificate(), routeRoot};
        room::WebSocketRoom::Options roomOptions;
        roomOptions.extraCaCertificates = trusted;
        // The values are given by position and must keep the order of the struct's fields. The
        // store address ends in ".invalid", a reserved name that never resolves, so a request
        // there cannot leave the test.
        RemoteSessionPlatform platform{
            clock,
            std::make_shared<http::NetworkHttpClient>(clock, trusted),
            user,
            [this](std::stop_token) -> QCoro::Task<std::string> {
                // Counts each request for an account token meant for a control plane. The paired
                // Mac's test expects this to stay at zero.
                ++accountTokens;
                co_return identity.token(user.uid);
            },
            keychain,
            defaults,
            {accountService->baseUrl().toStdString() + "/tolvanRemoteAccess", "https://store.invalid/v1", std::nullopt},
            [this, roomOptions] { return std::make_shared<room::WebSocketRoom>(clock, roomOptions); },
            [](const std::string &, protocol::Uuid, protocol::Uuid) {
                return std::make_shared<FakeControllerTunnel>();
            },
            pasteboard,
            computerName,
            [this](const std::string &line) { printed.push_back(line); }};
        model = std::make_unique<RemoteSessionModel>(std::move(platform), RemoteSessionSeams::standard());
    }
    const RemoteSessionState &state() const { return model->state(); }
};

TEST_F(PublicRouteSession, ListsConnectsShowsTheScreenAndEndsTheSession) {
    makeModel();
    async::runTask(model->start("ada"));
    const auto host = *protocol::Uuid::parse(hostID);
    ASSERT_EQ(state().hostAvailability.value().online.size(), 1u) << state().statusMessage.value().toStdString();
    EXPECT_EQ(state().hostAvailability.value().online[0].displayName, "Ada's Mac");
    EXPECT_EQ(model->hostStatusText(host), "Online");
    EXPECT_EQ(state().selectedHostID.value(), host);

    // The controller registers, asks for the session and joins the room through the route.
    model->connect();
    // The wait has two ends: a session, or a connect task that stopped without one. The assertion
    // below tells them apart.
    async::runUntil([&] { return state().activeSessionId.has_value() || !state().connectTask; });
    ASSERT_TRUE(state().activeSessionId) << (printed.empty() ? std::string("the loop ended") : printed.back());
    // At a Mac of the user's own account the controller enrols as an installation, and its
    // credential is kept in the keychain under the user and the host together. The other test
    // expects no installation.
    ASSERT_TRUE(state().installation.value());
    EXPECT_TRUE(keychain.item(keychain::KeychainPlace::Primary, account::kCredentialService,
                              ClientRegistration::accountFor("ada", host)));

    // Decoded frames of the host's screen, confirmed by a receipt: connected.
    const auto hostRoom = hostJoins();
    // Until now the host has not been in the room, so the model had a session but no picture and
    // could not be connected.
    ASSERT_TRUE(hostRoom);
    waitUntilConnected();
    EXPECT_EQ(state().statusMessage.value(), "Connected to Mac.");
    EXPECT_EQ(state().remoteVideoTrackSID, hostRoom->screen.sid);
    const std::string controllerIdentity = "client-" + state().installation.value()->clientDeviceId.toLowerString();
    // This reference is good until the next call of first(), which is the one for the profile; the
    // receipt is therefore checked and decoded before that.
    const auto &receipt = hostRoom->first("screen.received");
    EXPECT_EQ(receipt.participant.identity, controllerIdentity);
    const auto confirmed = envelopeOf<protocol::ScreenReceipt>(receipt.data);
    EXPECT_EQ(confirmed.sessionID, *state().activeSessionId);
    EXPECT_EQ(confirmed.payload.trackSID, hostRoom->screen.sid);
    EXPECT_EQ(confirmed.payload.frameNumber, 1u);
    const auto profile = envelopeOf<protocol::ControllerDeviceProfile>(hostRoom->first("controller.profile").data);
    // The name set in SetUp(), which went from the model through the room to the host.
    EXPECT_EQ(profile.payload.displayName, "Travel Laptop");

    // Input reaches the host over the room.
    const protocol::RemoteInputEvent key = protocol::RemoteInputEvent::Key{4, protocol::KeyPhase::down, {}, false};
    // Sent with `true`, the event arrives on the "control.reliable" topic. The decoded event is
    // compared as a whole, so a field lost on the way would show.
    model->sendInput(key, true);
    EXPECT_EQ(envelopeOf<protocol::RemoteInputEvent>(hostRoom->first("control.reliable").data).payload, key);

    // The end: the host is told, and the control plane ends the session.
    const auto session = *state().activeSessionId;
    // The identifier was copied because the state may drop it on disconnect. Seeing the session
    // open first gives the later check its meaning: it was the disconnect that closed it.
    ASSERT_TRUE(sessionIsOpen(session));
    async::runTask(model->disconnect());
    // The host is still in the room at this point, so it can receive the message; it leaves at the
    // very end.
    EXPECT_EQ(envelopeOf<protocol::RemoteSystemAction>(hostRoom->first("system.action").data).payload,
              protocol::RemoteSystemAction::endSession);
    EXPECT_FALSE(sessionIsOpen(session));
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::offline());
    EXPECT_TRUE(printed.empty()) << printed.front();
    async::runTask(hostRoom->room->disconnect());
}

TEST_F(PublicRouteSession, APairedMacOfAnotherAccountIsReachedOnTheGrantAlone) {
    // Set before the model is made and started, so the account calls and the token callback act
    // for Bob from the beginning. The host's own polls stay Ada's.
    user.uid = "bob";
    makeModel();
    model->setExcludedHostID(*protocol::Uuid::parse(bobsMac));
    // The test's account service looks at the request target and not at the headers, so the text
    // of this credential does not matter here.
    model->setMacHostCredential("bobs-mac-credential");
    async::runTask(model->start("bob"));
    const auto host = *protocol::Uuid::parse(hostID);
    ASSERT_EQ(state().hostAvailability.value().online.size(), 1u) << state().statusMessage.value().toStdString();
    // The Mac came in through the pairing, with its endpoint, and not through a directory of
    // Bob's.
    EXPECT_EQ(state().pairedHostEndpoints.count(host), 1u);

    model->connect();
    async::runUntil([&] { return state().activeSessionId.has_value() || !state().connectTask; });
    ASSERT_TRUE(state().activeSessionId) << (printed.empty() ? std::string("the loop ended") : printed.back());
    EXPECT_FALSE(state().installation.value()) << "no enrolment at another account's Mac";
    const auto hostRoom = hostJoins();
    ASSERT_TRUE(hostRoom);
    waitUntilConnected();
    EXPECT_EQ(envelopeOf<protocol::ScreenReceipt>(hostRoom->first("screen.received").data).payload.frameNumber, 1u);

    // The session's own credential ends it.
    const auto session = *state().activeSessionId;
    // With no installation at this Mac and no account token sent to it, ending the session has to
    // work on what the session itself was given. The control plane's own list then confirms that
    // it is closed.
    async::runTask(model->disconnect());
    EXPECT_FALSE(sessionIsOpen(session));
    EXPECT_EQ(accountTokens, 0) << "no token of Bob's account reached Ada's Mac";
    EXPECT_TRUE(printed.empty()) << printed.front();
    async::runTask(hostRoom->room->disconnect());
}

}  // namespace
}  // namespace tolvan::controller
