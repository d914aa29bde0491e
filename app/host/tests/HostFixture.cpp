/*
 * Builds a host model on test doubles and gives the tests short ways to drive it. The constructor
 * makes the doubles the model will own and keeps raw pointers to them; the first host() call moves
 * them into the model, and later calls return that same model. state() goes through host() too, so
 * it also makes the model. A test that changes accountServiceBaseURL has to do so before either
 * call. The raw pointers must not be used after destroyHost().
 */
#include "HostFixture.h"

#include <QCoreApplication>
#include <QEvent>

namespace tolvan::host::testing {

// With "user-a" and no token set, this gives "token-of-user-a", which lets a test see in a
// request's header whose token was sent.
QCoro::Task<std::string> SignedInUser::idToken(std::stop_token) {
    co_return token ? *token : "token-of-" + userID.value_or("nobody");
}

HostFixture::HostFixture()
    : http(std::make_shared<http::NetworkHttpClient>(clock)),
      accountServiceBaseURL(accountService.baseUrl().toStdString() + "/tolvanRemoteAccess") {
    // The raw pointers are taken before the moves below, since the local owners are empty
    // afterwards.
    auto ownedPermissions = std::make_unique<FakePermissionCoordinator>();
    auto ownedPower = std::make_unique<FakePowerStateCoordinator>();
    auto ownedPortMapping = std::make_unique<RecordingPortMapping>();
    permissions = ownedPermissions.get();
    power = ownedPower.get();
    portMapping = ownedPortMapping.get();
    m_collaborators =
        HostCollaborators{std::move(ownedPermissions), std::move(ownedPortMapping), std::move(ownedPower)};
    m_session = std::make_unique<RecordingHostSession>();
    m_pipeline = std::make_unique<RecordingPipeline>();
    session = m_session.get();
    pipeline = m_pipeline.get();
}

// The HTTP client goes with the test: the connections it leaves for deletion are deleted here,
// and not left to a loop that may never run again.
void HostFixture::TearDown() {
    // The model goes before the fixture's reference to the client, because the model was given the
    // client as well.
    destroyHost();
    http.reset();
    clock.drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The collaborators can be moved out once, so a call after destroyHost() would build a model
// without them.
HostAppModel &HostFixture::host() {
    if (model) return *model;
    HostAppPlatform platform{
        .clock = clock,
        .http = http,
        .user = user,
        .keychain = keychain,
        .defaults = defaults,
        .hostServices = hostServices,
        .computerName = computerName,
        .accountPlaces = {accountServiceBaseURL, accountService.baseUrl().toStdString() + "/firestore", std::nullopt},
        .localControlPlaneURL = *protocol::Url::parse(controlPlane.baseUrl().toStdString()),
        .makeRoom =
            [this] {
                // Kept in the list as well as returned, so a test can still inspect a room the
                // model has dropped.
                rooms.push_back(std::make_shared<room::RecordingRoom>());
                return std::shared_ptr<room::Room>(rooms.back());
            },
        .makeTunnel =
            [this](const std::string &userID, const protocol::Uuid &hostDeviceID) {
                tunnels.push_back(std::make_shared<FakeHostTunnel>(userID, hostDeviceID));
                return std::shared_ptr<HostTunnel>(tunnels.back());
            },
    };
    // The session and the recording pipeline are moved out when their seam is called, so each can
    // be supplied once.
    HostAppSeams seams{
        .session = [this](HostOperations &) { return std::unique_ptr<HostSession>(std::move(m_session)); },
        .pipeline =
            [this](HostAppModel &model) {
                if (makePipeline) return makePipeline(model);
                return std::unique_ptr<HostingPipeline>(std::move(m_pipeline));
            },
    };
    model = std::make_unique<HostAppModel>(std::move(platform), std::move(m_collaborators), std::move(seams));
    return *model;
}

void HostFixture::destroyHost() {
    model.reset();
    // Runs the work that the model's destruction queued on the clock.
    clock.drain();
}

void HostFixture::startHosting(const std::string &userID) {
    // The user and the queued answer must be in place before hosting starts, as the run asks for
    // both.
    user.userID = userID;
    accountService.enqueue(http::ScriptedResponse::json(200, R"({"status":"synced"})"));
    async::runTask(host().startHosting({}, userID));
    clock.drain();  // a cancelled run ends on the next turn of the loop
}

void HostFixture::enrol(const account::HostInstallation &installation) {
    state().installation.set(installation);
    state().localHostDeviceID.set(installation.hostDeviceId);
}

void HostFixture::beginSession(const protocol::Uuid &sessionId, std::optional<protocol::Uuid> clientDeviceId,
                               QString displayName, protocol::ControllerDeviceFamily family) {
    // Writes to the recording session's record directly; no session start runs in the model.
    session->record().activeSessionId = sessionId;
    session->record().connectedDevices = {
        ConnectedHostDevice{sessionId, clientDeviceId, std::move(displayName), family}};
}

std::vector<http::CapturedRequest> HostFixture::requestsTo(const http::HttpTestServer &server,
                                                            const QByteArray &prefix) {
    // Keeps the order of arrival, so tests can index the result: first request, second request.
    std::vector<http::CapturedRequest> found;
    for (const auto &request : server.requests()) {
        if (request.target.startsWith(prefix)) found.push_back(request);
    }
    return found;
}

}  // namespace tolvan::host::testing
