// A remote session across processes: the host's model with its real session handling polls a
// real control plane, claims the session a controller asked for, joins the real room server and
// publishes what an Xvfb display shows; a room client in the test plays the controller: it
// decodes the screen, confirms it with a receipt, sends input that a window on the display
// receives, and leaves, which ends and logs the session.
// Runs in a network namespace of its own (the room server's port 7880 is fixed). The host runs
// on the system clock: its poll, its capture and its rooms wait on real I/O.
#include "account/AccountUser.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "computername/testing/FixedComputerName.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteInputEvent.h"
#include "core/ScreenReceipt.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "host/HostAppModel.h"
#include "host/testing/FakePermissionCoordinator.h"
#include "host/testing/FakePowerStateCoordinator.h"
#include "host/testing/HostAppModelAccess.h"
#include "host/testing/RecordingPipeline.h"
#include "host/testing/RecordingPortMapping.h"
#include "hostservices/testing/FakeHostServiceControl.h"
#include "hostsession/FullDisplayScreenCapturer.h"
#include "hostsession/HostSessionHandling.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "hostsession/SystemInputInjector.h"
#include "hostsession/testing/FakeSpaceCoordinator.h"
#include "hostsession/testing/RecordingClipboardCoordinator.h"
#include "hostsession/testing/RecordingHostDevices.h"
#include "http/NetworkHttpClient.h"
#include "input/XTestEventPoster.h"
#include "input/testing/InputProbe.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "room/WebSocketRoom.h"
#include "room/testing/LatestFrameRenderer.h"
#include "support/ControlPlaneFixture.h"
#include "support/RoomEventLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>

#include <sys/stat.h>

#include <fstream>

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using mediaserver::testing::RoomEventLog;
using protocol::HostConnectionState;
using protocol::Uuid;
using Plane = video::I420Frame::Plane;

// The signed-in account, with ID tokens of the control plane's test identity.
class SignedInUser final : public account::AccountUser {
public:
    // The identity is held by reference and must outlive this object. The fixture passes a member
    // of its base class, which is destroyed after the fixture's own members.
    SignedInUser(std::string uid, const controlplane::testing::TestIdentity &identity)
        : m_uid(std::move(uid)), m_identity(identity) {}
    std::optional<std::string> currentUserID() const override { return m_uid; }
    // A token is made anew for each call and without waiting, so the stop token has nothing to
    // interrupt.
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return m_identity.token(m_uid); }

private:
    std::string m_uid;
    const controlplane::testing::TestIdentity &m_identity;
};

using LastPicture = room::testing::LatestFrameRenderer;

int luma(const video::I420Frame &f, int x, int y) {
    // Rows are a stride apart, which may be more than the width. With a stride of 1280 the pixel
    // (160, 160) lies at 160 * 1280 + 160 = 204960. The cast makes the multiplication run in the
    // wider type.
    return f.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * f.stride(Plane::Y) + x];
}

// The steps of a whole session wait up to 30 s each.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    return async::eventually(std::move(condition), limit);
}

// Everything except the two servers and the display runs in the test's own process, so the host
// and the controller share one thread's event loop and waiting has to keep that loop turning.
class HostSessionEndToEndTest : public controlplane::testing::ControlPlaneFixture {
protected:
    void SetUp() override {
        // The base class comes first: it provides the directory that the key file is written to.
        ControlPlaneFixture::SetUp();
        ASSERT_TRUE(xvfb.isRunning());
        const std::string keyFile = m_dir + "/livekit-keys";
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the server is started to read it. The pair must be the one the control
        // plane signs with, or the room server would turn away the tokens it grants.
        std::ofstream(keyFile) << kMediaKey << ": " << kMediaSecret << "\n";
        ::chmod(keyFile.c_str(), 0600);
        m_media = std::make_unique<httpd::testing::ServiceProcess>(
            TOLVAN_MEDIA_SERVER_EXECUTABLE,
            std::vector<std::string>{"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", keyFile,
                                     "--config-body", R"({"rtc":{"tcp_port":57881}})"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        ASSERT_EQ(m_media->waitUntilListening(), 7880);
    }
    void TearDown() override {
        // The model goes first, while the servers that its poll and its room talk to are still
        // there. From here on m_log and m_session point at nothing, since the model owned both.
        m_model.reset();
        m_media.reset();
        ControlPlaneFixture::TearDown();
    }

    void fill(QRect r, unsigned long rgb) {
        // The rectangle is painted straight onto the root window, which is what the screen capture
        // reads, so no window is needed. The colour is used as a raw pixel value.
        Display *dpy = xvfb.display();
        GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), static_cast<unsigned>(r.width()),
                       static_cast<unsigned>(r.height()));
        XFreeGC(dpy, gc);
        // Xlib only queues requests. The capture uses a connection of its own, so the drawing must
        // have been carried out by the display server before this returns.
        XSync(dpy, False);
    }

    // The host: its model with the real session handling, rooms, capture and session log.
    void startHost(const controlplane::testing::Installation &installation) {
        // The control plane and the rooms are real, while the service control is a fake: the
        // fixture has started the servers itself. No tunnel is made, so the session can only use
        // the direct room connection.
        host::HostAppPlatform platform{
            .clock = m_clock,
            .http = m_network,
            .user = m_user,
            .keychain = m_keychain,
            .defaults = m_defaults,
            .hostServices = m_hostServices,
            .computerName = m_computerName,
            .accountPlaces = {"https://127.0.0.1:1/tolvanRemoteAccess", "https://127.0.0.1:1/documents", std::nullopt},
            .localControlPlaneURL = *protocol::Url::parse("http://127.0.0.1:" + std::to_string(m_http->port())),
            .makeRoom = [this] { return std::make_shared<room::WebSocketRoom>(m_clock); },
            .makeTunnel = {},
        };
        host::HostCollaborators collaborators;
        auto permissions = std::make_unique<host::FakePermissionCoordinator>();
        // Everything is granted, so no missing permission can hold the session back.
        permissions->snapshot = {protocol::PermissionState::granted, protocol::PermissionState::granted,
                                 protocol::PermissionState::granted, protocol::PermissionState::granted};
        collaborators.permissionCoordinator = std::move(permissions);
        collaborators.natPortMapping = std::make_unique<host::RecordingPortMapping>();
        collaborators.powerStateCoordinator = std::make_unique<host::FakePowerStateCoordinator>();
        host::HostAppSeams seams{
            .session =
                [this](host::HostOperations &host) {
                    hostsession::SessionDevices devices;
                    auto log = std::make_unique<hostsession::RemoteSessionLogStore>(
                        hostsession::RemoteSessionLogStore::defaultFilePath(m_data.path()), m_clock);
                    // The address is taken before ownership moves into the devices. It stays good
                    // for as long as the model lives.
                    m_log = log.get();
                    devices.remoteSessionLog = std::move(log);
                    devices.inputInjector = std::make_unique<hostsession::SystemInputInjector>(m_poster);
                    devices.clipboardCoordinator = std::make_unique<hostsession::RecordingClipboardCoordinator>();
                    devices.spaceCoordinator = std::make_unique<hostsession::FakeSpaceCoordinator>();
                    auto session = std::make_unique<hostsession::HostSessionHandling>(
                        host,
                        hostsession::SessionPlatform{
                            .clock = m_clock,
                            .hostServices = m_hostServices,
                            .makeScreenCapturer = hostsession::FullDisplayScreenCapturer::factory(m_screen, m_clock),
                            .listDisplays = hostsession::FullDisplayScreenCapturer::displayLister(m_screen),
                        },
                        std::move(devices), [](const hostsession::SessionParts &) {
                            return std::make_unique<hostsession::RecordingHostDevices>();
                        });
                    m_session = session.get();
                    return session;
                },
            .pipeline = [](host::HostAppModel &) { return std::make_unique<host::RecordingPipeline>(); },
        };
        m_model = std::make_unique<host::HostAppModel>(std::move(platform), std::move(collaborators), std::move(seams));

        // Signed in and enrolled, as the start-up pipeline leaves the host before it starts the poll.
        const account::HostInstallation enrolled{*Uuid::parse(installation.id), installation.credential};
        // No sign-in or enrolment runs here. The state they would leave is written directly, and
        // it has to be in place before polling starts.
        auto &state = host::testing::HostAppModelAccess::context(*m_model).state;
        state.authenticatedUserID = "ada";
        state.installation.set(enrolled);
        // The same user and installation go to the poll as were just put into the state, and the
        // poll is pointed at the fixture's control plane.
        m_model->session().startPolling({"ada", enrolled, m_model->localControlPlane()});
    }

    // The order of these members matters. The display comes first because the capture and the
    // event poster need its name when they are built, and the clock comes before the HTTP client
    // that uses it. The model comes last, so it is destroyed before everything it refers to.
    capture::XvfbServer xvfb{QSize(1280, 720)};
    async::SystemClock m_clock;
    std::shared_ptr<http::NetworkHttpClient> m_network = std::make_shared<http::NetworkHttpClient>(m_clock);
    SignedInUser m_user{"ada", m_identity};
    keychain::InMemoryKeychain m_keychain;
    defaults::InMemoryDefaults m_defaults;
    hostservices::FakeHostServiceControl m_hostServices;
    computername::FixedComputerName m_computerName;
    capture::X11ScreenCapture m_screen{xvfb.displayName()};
    input::XTestEventPoster m_poster{xvfb.displayName()};
    QTemporaryDir m_data;
    std::unique_ptr<httpd::testing::ServiceProcess> m_media;
    // Neither this pointer nor the next owns anything. Both are set while the session is made, so
    // they are null until startHost has run.
    hostsession::RemoteSessionLogStore *m_log = nullptr;
    hostsession::HostSessionHandling *m_session = nullptr;
    std::unique_ptr<host::HostAppModel> m_model;
};

TEST_F(HostSessionEndToEndTest, AControllerSeesTheScreenConfirmsItAndItsLeavingEndsAndLogsTheSession) {
    fill(QRect(0, 0, 1280, 720), 0x000000);
    // A white square in the top left corner of a black screen gives two areas to tell apart in the
    // decoded picture, each sampled well away from the edge, where compression blurs.
    fill(QRect(0, 0, 320, 320), 0xffffff);
    const auto hostInstallation = enrollHost("ada");
    const auto controller = enrollClient("ada");
    startHost(hostInstallation);
    const auto &state = m_model->state();
    const auto &session = m_session->state();

    // The controller asks for a session once the host's polls have made it online.
    httpd::testing::HttpReply granted;
    // Until the host has polled, the control plane refuses the request, so it is sent again until
    // it is granted. The last reply is kept for the session's id and the access token.
    ASSERT_TRUE(eventually([&] {
        granted = requestSession(controller, hostInstallation, "ada");
        return granted.status == 200;
    })) << granted.body;
    const auto sessionID = *Uuid::parse(granted.json()["sessionId"].get<std::string>());
    // The grant alone does not start anything on the host. Its poll has to pick up the request and
    // claim it, which shows here as the same id.
    ASSERT_TRUE(eventually([&] { return session.activeSessionId == sessionID; }));

    // It joins with its own token and decodes the host's screen.
    RoomEventLog events;
    auto picture = std::make_shared<LastPicture>();
    // The renderer is attached before the connection is made, so the host's track cannot arrive
    // unseen.
    events.attachToEveryTrack(picture);
    // Declared after its delegate, the room is destroyed before it and never calls a dead one.
    room::WebSocketRoom viewer(m_clock);
    viewer.setDelegate(&events);
    async::runTask(viewer.connect({}, "ws://127.0.0.1:7880", QString::fromStdString(granted.json()["accessToken"])));
    ASSERT_TRUE(eventually([&] { return !picture->last().isNull(); }));
    const auto frame = picture->last();
    EXPECT_EQ(frame.width(), 1280);
    EXPECT_EQ(frame.height(), 720);
    // The limits leave room for lossy compression and hold for both ranges of luma: white is 235
    // or 255 and black is 16 or 0.
    EXPECT_GT(luma(frame, 160, 160), 200);
    EXPECT_LT(luma(frame, 800, 500), 40);
    // The controller has already decoded a picture, but the host can't know that. Sending video is
    // not enough to leave "connecting".
    EXPECT_EQ(state.connectionState.value(), HostConnectionState::connecting());

    // A receipt for the subscribed track makes the host "connected".
    const auto subscribed = events.of(RoomEventLog::Kind::subscribed);
    ASSERT_EQ(subscribed.size(), 1u);
    // The id is lowered because the identity is compared as text.
    const std::string hostIdentity = "host-" + Uuid::parse(hostInstallation.id)->toLowerString();
    EXPECT_EQ(subscribed[0].participant.identity, hostIdentity);
    // The receipt names the track by the sid the controller subscribed to, which ties it to the
    // screen being published now. It takes sequence number 1, and the input below goes on from 2.
    const protocol::MessageEnvelope<protocol::ScreenReceipt> receipt{
        1, sessionID, 1, 1, protocol::ScreenReceipt{subscribed[0].publication.sid, 1}};
    viewer.publishData(QByteArray::fromStdString(protocol::dumpJson(receipt.toJson())), "screen.received",
                       room::DataReliability::Reliable, {hostIdentity});
    ASSERT_TRUE(eventually([&] { return state.connectionState.value() == HostConnectionState::connected(); }));
    EXPECT_EQ(state.statusMessage.value(), QStringLiteral("The controller is receiving this Mac's screen."));

    // Input that the controller sends reaches a window on the host's display.
    input::InputProbe window(xvfb.displayName());
    // The window has to be there before any input is sent, since events posted earlier would reach
    // nobody.
    ASSERT_TRUE(window.isReady());
    // The counter lives in the lambda itself, so every call sends the next number without the
    // caller keeping track.
    auto send = [&, sequence = std::uint64_t{2}](protocol::RemoteInputEvent event) mutable {
        const protocol::MessageEnvelope<protocol::RemoteInputEvent> envelope{1, sessionID, sequence++, 1, std::move(event)};
        viewer.publishData(QByteArray::fromStdString(protocol::dumpJson(envelope.toJson())), "control.reliable",
                           room::DataReliability::Reliable, {hostIdentity});
    };
    const auto display = session.activeDisplayID.value().value_or(0);
    // The target is a fraction of the display: 0.25 of 1280 and 0.5 of 720 give the pixel (320,
    // 360) checked below.
    send(protocol::RemoteInputEvent::PointerClick{protocol::PointerButton::left, 1, protocol::PointerTarget{0.25f, 0.5f, display}});
    send(protocol::RemoteInputEvent::Text{"Grüße, 世界"});
    // Each half of the click moves first; a press and a release per character.
    ASSERT_TRUE(eventually([&] { return window.waitFor(4 + 2 * 9, 0ms); }));
    const auto received = window.take();
    // Event 0 is the move that precedes the press, so the press is event 1.
    EXPECT_EQ(received.at(1).kind, input::InputProbe::Event::Kind::buttonPress);
    EXPECT_EQ(std::pair(received.at(1).x, received.at(1).y), std::pair(320, 360));
    std::string typed;
    // Only one event of each pair may carry text, or every character would show up twice.
    for (const auto &e : received) typed += e.text;
    EXPECT_EQ(typed, "Grüße, 世界");

    // Leaving ends the session on the host, which closes its log entry.
    async::runTask(viewer.disconnect());
    ASSERT_TRUE(eventually([&] { return !session.activeSessionId; }));
    EXPECT_EQ(session.locallyEndedSessionId, sessionID);
    // Saving runs in the background, so the file is read only once pending saves are done.
    m_log->waitForSaves();
    ASSERT_EQ(m_log->entries().value().size(), 1u);
    const auto &entry = m_log->entries().value()[0];
    EXPECT_EQ(entry.id, sessionID);
    EXPECT_EQ(entry.clientDeviceId, Uuid::parse(controller.id));
    EXPECT_FALSE(entry.isLive());
    // The entries above come from memory. Reading the file shows that the session also reached the
    // disk.
    QFile file(m_log->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(QByteArray::fromStdString(sessionID.toString())));
}

}  // namespace
}  // namespace tolvan
