/*
 * Builds a host model with real session handling around fakes, and drives it on a clock that moves
 * only when a test says so. SetUp() hands the fakes to the model and keeps plain pointers to them,
 * so a test can script them and read what they recorded. A test then calls startPolling(), offers
 * a session through the control plane and advances the clock until the poll claims it. The room
 * and capturer calls, and the display state of the recording devices, pass through one recorder
 * into the timeline. After TearDown() the pointers no longer lead anywhere.
 */
#include "SessionFixture.h"

#include "core/ScreenReceipt.h"

namespace tolvan::hostsession::testing {
namespace {

// A new device for the session, kept here as `pointer` once the session owns it.
template <class Device>
std::unique_ptr<Device> kept(Device *&pointer) {
    // The pointer is taken before ownership moves on, and nothing clears it when the device is
    // destroyed with the model.
    auto device = std::make_unique<Device>();
    pointer = device.get();
    return device;
}

}  // namespace

void SessionFixture::SetUp() {
    // One main display with id 1, so a session that connects shares it unless the test adds
    // others.
    displays = {{1, QStringLiteral("DP-1"), QRect(0, 0, 1920, 1080), 1, true, {}}};
    // The tunnel is looked up at each call, so one opened in the middle of a test gets the calls
    // from then on. It takes its copy first, because the timeline then moves the string away.
    const auto record = [this](std::string call) {
        if (tunnel) tunnel->calls.push_back(call);
        timeline.push_back(std::move(call));
    };

    host::HostAppPlatform platform{
        .clock = clock,
        .http = controlPlane,
        .user = user,
        .keychain = keychain,
        .defaults = defaults,
        .hostServices = hostServices,
        .computerName = computerName,
        .accountPlaces = {"https://127.0.0.1:1/tolvanRemoteAccess", "https://127.0.0.1:1/documents", std::nullopt},
        .localControlPlaneURL = *protocol::Url::parse("http://127.0.0.1:8080"),
        .makeRoom =
            [this, record] {
                // The host sees the observed room, which reports to the recorder, while the tests
                // script and read the recording room inside it.
                auto observed = std::make_shared<ObservedRoom>(
                    std::make_shared<room::RecordingRoom>(room::RoomParticipant{"PA_host", "host-1"}), record);
                // Runs before the host gets the room, so a scripted answer applies from its first
                // call.
                if (prepareRoom) prepareRoom(observed->inner());
                rooms.push_back(observed);
                return observed;
            },
        .makeTunnel = {},
    };

    host::HostCollaborators collaborators;
    auto permissionCoordinator = std::make_unique<host::FakePermissionCoordinator>();
    // Everything is granted, so a receipt leads to connected. A test withdraws a permission
    // through the pointer kept below.
    permissionCoordinator->snapshot = {protocol::PermissionState::granted, protocol::PermissionState::granted,
                                       protocol::PermissionState::granted, protocol::PermissionState::granted};
    permissions = permissionCoordinator.get();
    collaborators.permissionCoordinator = std::move(permissionCoordinator);
    auto mapping = std::make_unique<host::RecordingPortMapping>();
    portMapping = mapping.get();
    collaborators.natPortMapping = std::move(mapping);
    collaborators.powerStateCoordinator = std::make_unique<host::FakePowerStateCoordinator>();

    host::HostAppSeams seams{
        .session =
            [this, record](host::HostOperations &host) {
                // The host's own media server is the platform's default.
                SessionPlatform platform{
                    .clock = clock,
                    .hostServices = hostServices,
                    .makeScreenCapturer =
                        [this, record](room::Room &room) {
                            // The capturer gets the hold as it is at this moment. Setting it later
                            // does not hold back a capturer that already exists.
                            return std::make_unique<TimelineCapturer>(room, record, holdCapture);
                        },
                    .listDisplays = [this] { return displays; },
                };
                SessionDevices sessionDevices{kept(injector), kept(clipboard), kept(spaces), kept(sessionLog)};
                auto handling = std::make_unique<HostSessionHandling>(
                    host, std::move(platform), std::move(sessionDevices),
                    [this](const SessionParts &parts) -> std::unique_ptr<HostDevices> {
                        // With devices of the test's own, the pointer to the recording ones stays
                        // null.
                        if (makeDevices) return makeDevices(parts);
                        auto recording = std::make_unique<RecordingHostDevices>();
                        devices = recording.get();
                        return recording;
                    });
                // Kept before ownership goes to the model, and valid as long as the model is.
                session = handling.get();
                return handling;
            },
        .pipeline = [](host::HostAppModel &) { return std::make_unique<host::RecordingPipeline>(); },
    };
    model = std::make_unique<host::HostAppModel>(std::move(platform), std::move(collaborators), std::move(seams));
    // The devices exist only once the model has been made, and the pointer is null when the test
    // brought its own.
    if (devices) devices->record().onPublishDisplayState = [record] { record("publishDisplayState"); };
    clock.drain();
}

void SessionFixture::TearDown() {
    // The model goes while the clock and the fakes it uses still exist. The drain then runs what
    // its end left waiting.
    model.reset();
    clock.drain();
}

// The user and the installation come first, because the poll is started with both.
void SessionFixture::startPolling() {
    state().authenticatedUserID = "user-1";
    const account::HostInstallation installation{kHostID, "host-credential"};
    state().installation.set(installation);
    startSessionPolling();
}

void SessionFixture::startSessionPolling() {
    // Needs an installation to be set, since its value is read without a check.
    session->startPolling({"user-1", *state().installation.value(), model->localControlPlane()});
    clock.drain();
}

protocol::SessionConnection SessionFixture::offer(std::optional<Uuid> clientDeviceId, std::optional<std::string> name,
                                                  std::optional<protocol::RequestRoute> route) {
    // A random id makes each offer a new session, even for the same controller.
    protocol::SessionConnection pending{Uuid::random(), "wss://host.example:30443", "host-media-token", clientDeviceId,
                                        std::move(name), std::nullopt, route};
    // There is room for one offer, so a second one replaces the first if it was not claimed yet.
    controlPlane->pending = pending;
    // The list is made with the first offer and then grows, so earlier sessions stay authorized
    // beside the new one.
    if (!controlPlane->authorized) controlPlane->authorized.emplace();
    controlPlane->authorized->push_back(pending.sessionId);
    return pending;
}

// One poll interval passes, so the poll must be running already. Times in the tests then count
// from about the moment the session connects.
protocol::SessionConnection SessionFixture::connect(std::optional<Uuid> clientDeviceId) {
    const auto pending = offer(clientDeviceId);
    clock.advance(250ms);
    return pending;
}

protocol::SessionConnection SessionFixture::connectOverTunnel() {
    const auto pending = offer(kClientID, std::string("Travel iPad"), protocol::RequestRoute::direct);
    clock.advance(250ms);
    return pending;
}

// The handlers come from the session, so the model must exist. They are set before the host's
// state gets the tunnel, so the host does not find one that cannot answer.
host::FakeHostTunnel &SessionFixture::openTunnel() {
    tunnel = std::make_shared<host::FakeHostTunnel>("user-1", kHostID);
    tunnel->peerConnected = true;
    tunnel->open = true;
    tunnel->setMessageHandler(session->directTunnelMessageHandler());
    tunnel->setConnectionPreparationHandler(session->directPeerConnectionPreparation());
    tunnel->setScreenStopHandler(session->directScreenStopHandler());
    state().directPeerTunnel = tunnel;
    return *tunnel;
}

// Reads the track's id at the time of the call, so after a display switch it confirms the new
// track. Without a publication the check fails and returns from here only: nothing is sent, and
// the test itself goes on.
void SessionFixture::receipt(const Uuid &session, std::uint64_t frame, std::optional<std::string> identity) {
    const auto &publication = sessionState().screenPublication;
    ASSERT_TRUE(publication);
    send("screen.received", protocol::ScreenReceipt{publication->sid, frame}, session, identity);
}

std::vector<std::string> SessionFixture::callsOf(const std::string &prefix) const {
    std::vector<std::string> found;
    for (const auto &call : timeline) {
        // Searching backwards from position 0 matches at the start only. For example, "capture
        // stop" finds the stops but not "capture start 1".
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
}

}  // namespace tolvan::hostsession::testing
