#pragma once
#include "account/AccountUser.h"
#include "async/OneShot.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "computername/testing/FixedComputerName.h"
#include "controller/RemoteSessionModel.h"
#include "controller/testing/FakeConnectionAttempt.h"
#include "controller/testing/FakeControllerTunnel.h"
#include "controller/testing/FakeHostDirectory.h"
#include "controller/testing/FakePasteboard.h"
#include "controller/testing/RecordingSessionMedia.h"
#include "core/MessageEnvelope.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/HttpClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "room/testing/RecordingRoom.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::controller {

using namespace std::chrono_literals;

// An HTTP client that answers at once from a handler, or holds a request until the test lets it
// go; it notes every request, and the order of events in a journal the test shares.
class RecordingHttpClient final : public http::HttpClient {
public:
    std::vector<http::HttpRequest> requests;
    std::vector<std::string> *journal = nullptr;
    std::function<http::HttpResponse(const http::HttpRequest &)> answer = [](const http::HttpRequest &) {
        return http::HttpResponse{200, {}, "{}"};
    };

    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        requests.push_back(request);
        if (journal) journal->push_back(request.method.toStdString() + " " + request.url.toStdString());
        if (m_holdNext) {
            m_holdNext = false;
            m_held.emplace();
            const auto held = *m_held;
            co_await held.wait(stop);
        }
        co_return answer(request);
    }

    void holdNext() { m_holdNext = true; }
    bool isHolding() const { return m_held && !m_held->isDone(); }
    void releaseHeld() {
        if (m_held) m_held->complete(true);
    }
    std::vector<http::HttpRequest> requestsOf(const QByteArray &method) const {
        std::vector<http::HttpRequest> found;
        for (const auto &r : requests) {
            if (r.method == method) found.push_back(r);
        }
        return found;
    }

private:
    bool m_holdNext = false;
    std::optional<async::OneShot<bool>> m_held;
};

// The signed-in user of the account layer.
class TestUser final : public account::AccountUser {
public:
    std::optional<std::string> id = "user-1";
    std::optional<std::string> currentUserID() const override { return id; }
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return std::string("id-token"); }
};

// A task that runs on its own while the test moves the clock; done once it has finished.
class Running {
public:
    explicit Running(QCoro::Task<> task) { m_task = watch(std::move(task), m_done); }
    bool done() const { return *m_done; }

private:
    static QCoro::Task<> watch(QCoro::Task<> task, std::shared_ptr<bool> done) {
        co_await std::move(task);
        *done = true;
    }
    std::shared_ptr<bool> m_done = std::make_shared<bool>(false);
    QCoro::Task<> m_task;
};

inline protocol::Uuid testUuid(std::uint8_t n) {
    protocol::Uuid::Bytes bytes{};
    bytes[0] = 0xab;
    bytes[15] = n;
    return protocol::Uuid(bytes);
}

inline protocol::OnlineHost onlineHost(std::uint8_t n, std::string name) {
    return {testUuid(n), std::move(name), protocol::ServiceDate{}, protocol::Url::parse("https://mac.example:8443"),
            std::nullopt};
}

template <class Payload>
protocol::MessageEnvelope<Payload> decodeEnvelope(const QByteArray &data) {
    return protocol::decode<protocol::MessageEnvelope<Payload>>(protocol::parseJson(data.toStdString()),
                                                                protocol::JsonPath());
}

template <class Payload>
QByteArray encodeEnvelope(protocol::Uuid session, Payload payload, std::uint16_t version = 1) {
    const protocol::MessageEnvelope<Payload> envelope{version, session, 7, 1000, std::move(payload)};
    return QByteArray::fromStdString(protocol::dumpJson(envelope.toJson()));
}

// A model on doubles: virtual time, the fake attempt, media and directory, recording rooms.
class SessionTest : public testing::Test {
protected:
    const protocol::OnlineHost alpha = onlineHost(1, "Alpha");
    const protocol::OnlineHost beta = onlineHost(2, "Beta");

    async::ManualClock clock;
    std::vector<std::string> journal;
    std::shared_ptr<RecordingHttpClient> http = std::make_shared<RecordingHttpClient>();
    std::shared_ptr<http::HttpClient> transport = http;  // what the model sends through
    account::EndpointRegistry::Places places{"https://account.example/tolvanRemoteAccess", "https://store.example/v1",
                                             std::nullopt};
    TestUser user;
    keychain::InMemoryKeychain keychain;
    defaults::InMemoryDefaults defaults;
    FakePasteboard pasteboard;
    computername::FixedComputerName computerName;
    int accountTokens = 0;  // how often the account token was asked for
    std::vector<std::shared_ptr<room::RecordingRoom>> rooms;
    struct MadeTunnel {
        std::string userID;
        protocol::Uuid hostDeviceID;
        protocol::Uuid controllerDeviceID;
        std::shared_ptr<FakeControllerTunnel> tunnel;
    };
    std::vector<MadeTunnel> tunnels;  // every tunnel the model asked for, in order
    std::function<void(FakeControllerTunnel &)> prepareTunnel;  // runs on each before it is handed out
    std::vector<std::string> printed;
    // What the hosts' availability says when the model reads it; none: it cannot be read.
    std::optional<DirectAvailability> directAvailability;
    // Set: the database does not answer the read, which ends after the signalling store's 10 s
    // with none.
    bool availabilityUnanswered = false;
    int availabilityReads = 0;
    FakeConnectionAttempt *attempt = nullptr;
    RecordingSessionMedia *media = nullptr;
    FakeHostDirectory *directory = nullptr;
    SessionContext *context = nullptr;  // the model's, for the parts' view of its state
    std::unique_ptr<RemoteSessionModel> model;

    SessionTest() {
        http->journal = &journal;
        model = makeModel();
    }
    ~SessionTest() override {
        model.reset();
        clock.drain();  // tasks that outlive the model wake and find it gone
    }

    // A model on the fakes of the attempt, the media and the directory.
    std::unique_ptr<RemoteSessionModel> makeModel() {
        RemoteSessionSeams seams{
            [this](SessionContext &c, SessionMessenger &) {
                auto made = std::make_unique<RecordingSessionMedia>(c);
                media = made.get();
                return made;
            },
            [this](SessionContext &c, SessionMessenger &, SessionMedia &, InboundMessages &inbound) {
                auto made = std::make_unique<FakeConnectionAttempt>(c, inbound.directTunnelMessageHandler());
                attempt = made.get();
                return made;
            },
            [this](SessionContext &c, ConnectionLoop &) {
                auto made = std::make_unique<FakeHostDirectory>(c);
                directory = made.get();
                return made;
            }};
        return makeModel(std::move(seams));
    }
    // A model on `seams`; their factories' contexts are the model's.
    std::unique_ptr<RemoteSessionModel> makeModel(RemoteSessionSeams seams) {
        auto media = seams.media;
        seams.media = [this, media](SessionContext &c, SessionMessenger &messenger) {
            context = &c;
            return media(c, messenger);
        };
        RemoteSessionPlatform platform{clock,
                                       transport,
                                       user,
                                       [this](std::stop_token) -> QCoro::Task<std::string> {
                                           ++accountTokens;
                                           co_return std::string("account-id-token");
                                       },
                                       keychain,
                                       defaults,
                                       places,
                                       [this] {
                                           auto room = std::make_shared<room::RecordingRoom>(
                                               room::RoomParticipant{"PA_controller", "client-controller"});
                                           rooms.push_back(room);
                                           return room;
                                       },
                                       [this](const std::string &userID, protocol::Uuid host,
                                              protocol::Uuid controller) {
                                           auto tunnel = std::make_shared<FakeControllerTunnel>();
                                           if (prepareTunnel) prepareTunnel(*tunnel);
                                           tunnels.push_back({userID, host, controller, tunnel});
                                           return tunnel;
                                       },
                                       pasteboard,
                                       computerName,
                                       [this](const std::string &line) { printed.push_back(line); }};
        platform.readDirectAvailability = [this](std::stop_token stop,
                                                 std::string) -> QCoro::Task<std::optional<DirectAvailability>> {
            ++availabilityReads;
            if (availabilityUnanswered) {
                co_await clock.sleepFor(stop, std::chrono::seconds(10));
                co_return std::nullopt;
            }
            // A copy: GCC 12 moves from a member named in co_return.
            std::optional<DirectAvailability> read = directAvailability;
            co_return read;
        };
        return std::make_unique<RemoteSessionModel>(std::move(platform), std::move(seams));
    }

    const RemoteSessionState &state() const { return model->state(); }
    // The state as the session's other parts write it (the attempt, the media, the directory).
    RemoteSessionState &parts() { return context->state; }

    void signIn(const std::string &userID = "user-1") {
        user.id = userID;
        async::runTask(model->start(userID));
    }
    // Signed in with `hosts` online and the first selected.
    void offer(std::vector<protocol::OnlineHost> hosts) {
        if (!state().authenticatedUserID) signIn();
        directory->publish(hosts);
        model->setSelectedHostID(hosts.front().hostDeviceId);
    }
    // connect() to the selected host, and the loop's first turn.
    void connectSelected() {
        model->connect();
        clock.drain();
    }
    // A connected session with alpha: the first attempt succeeds.
    void connectToAlpha() {
        offer({alpha, beta});
        attempt->then(FakeConnectionAttempt::succeeds());
        connectSelected();
        ASSERT_EQ(state().connectionState.value(), protocol::HostConnectionState::connected());
    }
    void disconnect() { async::runTask(model->disconnect()); }

    std::shared_ptr<room::RecordingRoom> currentRoom() const { return rooms.empty() ? nullptr : rooms.back(); }
    QString status() const { return state().statusMessage.value(); }
    std::optional<QString> error() const { return state().connectionError.value(); }
    protocol::HostConnectionState connection() const { return state().connectionState.value(); }
    // What the controller published in the current room under `topic`.
    std::vector<room::RecordingRoom::SentData> sentOn(const std::string &topic) const {
        std::vector<room::RecordingRoom::SentData> found;
        for (const auto &room : rooms) {
            for (const auto &sent : room->sentData()) {
                if (sent.topic == topic) found.push_back(sent);
            }
        }
        return found;
    }
    std::string hostIdentity(const protocol::OnlineHost &host) const {
        return RemoteSessionState::hostIdentity(host.hostDeviceId);
    }
};

}  // namespace tolvan::controller
