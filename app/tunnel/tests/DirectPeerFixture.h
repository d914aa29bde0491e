#pragma once
// The fixtures of the tunnel's unit tests: fake peers, the in-memory database and virtual time.
#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "realtimedb/testing/InMemoryRealtimeDatabase.h"
#include "tunnel/DirectControllerDialer.h"
#include "tunnel/DirectHostListener.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "webrtc/testing/FakePeerConnection.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tolvan::tunnel {

using namespace std::chrono_literals;
using realtimedb::Value;
using webrtc::FakeDataChannel;
using webrtc::FakePeerConnection;
using webrtc::IceConnectionState;
using ErrorCase = DirectPeerTunnelError::Case;

inline constexpr const char *kUser = "user-alice";
inline const auto kHost = *protocol::Uuid::parse("0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f");
inline const auto kController = *protocol::Uuid::parse("7c1d9e2f-3a4b-4c5d-8e6f-0a1b2c3d4e5f");
inline constexpr const char *kStun = "stun:127.0.0.1:43478";

// A few turns of the main loop: queued calls, database completions and snapshots.
inline void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

inline std::optional<ErrorCase> caseOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DirectPeerTunnelError &e) {
        return e.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

// A task run in the background, with its outcome.
template <class T>
struct Running {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::Task<> task;
};

template <class T>
std::unique_ptr<Running<T>> start(QCoro::Task<T> work) {
    auto running = std::make_unique<Running<T>>();
    running->task = [](QCoro::Task<T> inner, Running<T> *out) -> QCoro::Task<> {
        try {
            out->value.emplace(co_await inner);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    }(std::move(work), running.get());
    return running;
}

// A task without a value, whose value is then true.
inline std::unique_ptr<Running<bool>> start(QCoro::Task<> work) {
    return start([](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    }(std::move(work)));
}

struct TunnelFixture : ::testing::Test {
    async::ManualClock clock;
    realtimedb::InMemoryRealtimeDatabase database;
    std::optional<std::string> signedIn = kUser;
    // Every factory made, in order; a factory's connections are the tunnel's.
    std::vector<webrtc::FakePeerConnectionFactory *> factories;
    bool refuseConnections = false;

    // `over` in place of the fixture's database, e.g. one that holds writes back.
    DirectPeerEnvironment environment(realtimedb::RealtimeDatabase *over = nullptr) {
        return DirectPeerEnvironment{
            .database = over ? *over : database,
            .clock = clock,
            .signedInUserID = [this] { return signedIn; },
            .makeFactory =
                [this] {
                    auto factory = std::make_unique<webrtc::FakePeerConnectionFactory>();
                    factory->refuse = refuseConnections;
                    factories.push_back(factory.get());
                    return factory;
                },
            .stunServerURL = kStun,
            .multiplexer = DirectTunnelMultiplexer::defaultOptions(),
            .localPorts = std::array<quint16, 3>{0, 0, 0},
            .owner = nullptr,
        };
    }

    static std::string path(const std::string &id) { return std::string("directSessions/") + kUser + "/" + id; }
    Value documentAt(const std::string &id) const {
        const auto &root = database.root();
        const auto sessions = root.find("directSessions");
        if (sessions == root.end()) return nullptr;
        const auto user = sessions->find(kUser);
        if (user == sessions->end()) return nullptr;
        const auto document = user->find(id);
        return document == user->end() ? Value(nullptr) : *document;
    }
    std::vector<std::string> documentIDs() const {
        std::vector<std::string> ids;
        const auto &root = database.root();
        if (!root.contains("directSessions") || !root["directSessions"].contains(kUser)) return ids;
        for (const auto &[id, value] : root["directSessions"][kUser].items()) ids.push_back(id);
        return ids;
    }
    double nowMs() const {
        return std::chrono::duration<double, std::milli>(clock.wallTime().time_since_epoch()).count();
    }
    // An offer as a controller writes it.
    Value offerDocument(std::string hostID = kHost.toLowerString(), std::string state = "offered",
                        std::optional<double> expiresAt = std::nullopt) {
        Value document{{"hostDeviceId", hostID},
                       {"controllerDeviceId", kController.toLowerString()},
                       {"offer", "v=0 controller offer"},
                       {"answer", ""},
                       {"state", state},
                       {"createdAt", nowMs()},
                       {"schemaVersion", 1}};
        document["expiresAt"] = expiresAt.value_or(nowMs() + 180'000.0);
        return document;
    }
    FakePeerConnection *lastConnection(std::size_t factory = 0) {
        if (factory >= factories.size() || factories[factory]->made.empty()) return nullptr;
        return factories[factory]->made.back().data();
    }
};

// The database as a client sees it whose writes travel apart: replaced documents (the offer)
// arrive only when the test lets them, everything else at once, so a removal sent after an
// offer can overtake it.
class LateOffers final : public realtimedb::RealtimeDatabase {
public:
    explicit LateOffers(realtimedb::RealtimeDatabase &inner) : m_inner(inner) {}
    std::size_t held() const { return m_held.size(); }
    void release() {
        for (auto &[path, value, completion] : std::exchange(m_held, {})) m_inner.setValue(path, value, completion);
    }
    void setValue(const std::string &path, const Value &value, Completion completion) override {
        m_held.emplace_back(path, value, std::move(completion));
    }
    void updateChildren(const std::string &path, const Value &children, Completion completion) override {
        m_inner.updateChildren(path, children, std::move(completion));
    }
    void removeValue(const std::string &path, Completion completion) override {
        m_inner.removeValue(path, std::move(completion));
    }
    Handle observeValue(const std::string &path, Observer observer) override {
        return m_inner.observeValue(path, std::move(observer));
    }
    void removeObserver(Handle handle) override { m_inner.removeObserver(handle); }

private:
    realtimedb::RealtimeDatabase &m_inner;
    std::vector<std::tuple<std::string, Value, Completion>> m_held;
};

struct HostFixture : TunnelFixture {
    std::shared_ptr<DirectHostListener> host;
    std::vector<std::pair<std::string, QByteArray>> messages;
    int preparations = 0;
    std::vector<bool> preparedBeforeRemote;

    void SetUp() override {
        host = DirectHostListener::make(environment(), kUser, kHost);
        host->setMessageHandler([this](const std::string &label, const QByteArray &data) {
            messages.emplace_back(label, data);
        });
        host->setConnectionPreparationHandler([this](std::stop_token) -> QCoro::Task<> {
            ++preparations;
            co_return;
        });
        host->setPreparePeer([this](webrtc::PeerConnection &connection) {
            preparedBeforeRemote.push_back(!connection.hasRemoteDescription());
        });
        async::runTask(host->startHostListening({}));
    }
    void TearDown() override { async::runTask(host->stop()); }

    std::string offer(Value document) {
        const std::string id = protocol::Uuid::random().toLowerString();
        database.put(path(id), document);
        return id;
    }
    // Runs until the host has answered `id`, for a few seconds at most.
    void awaitAnswer(const std::string &id) {
        ASSERT_TRUE(async::eventually([&] { return documentAt(id)["state"] == "answered"; }, 5s))
            << "the host did not answer " << id;
    }
};

}  // namespace tolvan::tunnel
