#include "controller/testing/FakeConnectionAttempt.h"

#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "http/HttpError.h"
#include "room/Room.h"
#include "room/testing/RecordingRoom.h"

namespace tolvan::controller {

using protocol::HostConnectionState;

QCoro::Task<> FakeConnectionAttempt::perform(std::stop_token stop, protocol::OnlineHost host,
                                             std::shared_ptr<room::Room> room) {
    const auto alive = m_context.lifetime.watch();
    auto record = std::make_shared<Record>();
    record->call = {std::move(host), std::move(room), m_context.platform.clock.uptime()};
    m_records.push_back(record);
    m_context.state.connectionStage = kStageFinding;
    Step step = m_steps.empty() ? fails(std::make_exception_ptr(http::HttpError(http::HttpError::Kind::CannotConnect,
                                                                                "no route to the Mac")))
                                : std::move(m_steps.front());
    if (!m_steps.empty()) m_steps.pop_front();
    struct MarkEnded {
        Record &record;
        const std::stop_token &stop;
        ~MarkEnded() {
            record.ended = true;
            record.cancelled = stop.stop_requested();
        }
    } markEnded{*record, stop};
    co_await step(stop, *this, record->call);
    alive.check();
}

FakeConnectionAttempt::Step FakeConnectionAttempt::succeeds() {
    return [](std::stop_token stop, FakeConnectionAttempt &self, Call call) -> QCoro::Task<> {
        const auto alive = self.m_context.lifetime.watch();
        self.grantSession(call);
        self.m_context.state.connectionStage = "Connecting to the Mac's screen service";
        co_await call.room->connect(stop, "wss://mac.example:8443", "media-token");
        alive.check();
        if (auto *recording = dynamic_cast<room::RecordingRoom *>(call.room.get())) {
            recording->addRemoteParticipant({"PA_host", RemoteSessionState::hostIdentity(call.host.hostDeviceId)});
        }
        self.m_context.state.connectionStage = kStageWaiting;
        self.seeFirstFrame();
    };
}

FakeConnectionAttempt::Step FakeConnectionAttempt::fails(std::exception_ptr error, std::string stage) {
    return [error, stage](std::stop_token, FakeConnectionAttempt &self, Call) -> QCoro::Task<> {
        self.m_context.state.connectionStage = stage;
        std::rethrow_exception(error);
        co_return;
    };
}

FakeConnectionAttempt::Step FakeConnectionAttempt::succeedsOverTunnel(std::shared_ptr<ControllerTunnel> tunnel) {
    return [tunnel](std::stop_token, FakeConnectionAttempt &self, Call call) -> QCoro::Task<> {
        self.m_context.state.connectionStage = "Opening a direct peer connection";
        tunnel->setMessageHandler(self.m_tunnelMessages);
        self.m_context.state.directPeerTunnel = tunnel;
        self.grantSession(call);
        self.m_context.state.connectionStage = "Waiting for the Mac's direct screen";
        self.seeFirstFrame();
        co_return;
    };
}

FakeConnectionAttempt::Step FakeConnectionAttempt::grantsThenFails(std::exception_ptr error) {
    return [error](std::stop_token, FakeConnectionAttempt &self, Call call) -> QCoro::Task<> {
        self.grantSession(call);
        self.m_context.state.connectionStage = kStageWaiting;
        std::rethrow_exception(error);
        co_return;
    };
}

FakeConnectionAttempt::Step FakeConnectionAttempt::waitsForCancellation(std::string stage) {
    return [stage](std::stop_token stop, FakeConnectionAttempt &self, Call) -> QCoro::Task<> {
        self.m_context.state.connectionStage = stage;
        co_await async::OneShot<bool>().wait(stop);  // never completed: only the stop ends it
    };
}

void FakeConnectionAttempt::grantSession(const Call &call) {
    ++m_granted;
    auto &state = m_context.state;
    state.connectionStage = kStageRequesting;
    protocol::SessionConnection session{sessionIDOf(m_granted), "wss://mac.example:8443", "media-token",
                                        std::nullopt, std::nullopt, credentialOf(m_granted), std::nullopt};
    state.recordGrantedSession(call.host, session,
                               protocol::ControlPlaneClient(*protocol::Url::parse(kControlPlane), std::nullopt,
                                                            m_context.platform.http, std::nullopt),
                               "device-credential");
}

void FakeConnectionAttempt::seeFirstFrame() {
    auto &state = m_context.state;
    state.lastDecodedFrameAt = m_context.platform.clock.uptime();
    state.connectedAt.set(m_context.platform.clock.wallTime());
    state.connectionState.set(HostConnectionState::connected());
    state.connectionError.set(std::nullopt);
    state.statusMessage.set(QStringLiteral("Connected to Mac."));
}

protocol::Uuid FakeConnectionAttempt::sessionIDOf(int n) {
    protocol::Uuid::Bytes bytes{};
    bytes[0] = 0x5e;
    bytes[15] = static_cast<std::uint8_t>(n);
    return protocol::Uuid(bytes);
}

}  // namespace tolvan::controller
