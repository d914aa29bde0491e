#pragma once
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/router/RouterAccess.h"
#include "hostservices/router/testing/FakeRouter.h"
#include "net/testing/FixedGatewayAddress.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tolvan::hostservices::router {

// A task started at once whose result the test reads when it is done, while the test moves
// the manual clock and the fake router answers.
template <class T>
class Started {
public:
    explicit Started(QCoro::Task<T> task) : m_state(std::make_shared<State>()) {
        m_runner = run(std::move(task), m_state);
    }
    bool done() const { return m_state->done; }
    T get() {
        async::runUntil([&] { return done(); });
        if (m_state->error) std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*m_state->value);
    }
    std::exception_ptr error() {
        async::runUntil([&] { return done(); });
        return m_state->error;
    }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    };
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
            } else {
                state->value.emplace(co_await task);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }
    std::shared_ptr<State> m_state;
    QCoro::Task<> m_runner;
};

// The text of the error a started task ended with, for any of the router errors.
template <class Error, class T>
std::string errorText(Started<T> &task) {
    try {
        std::rethrow_exception(task.error());
    } catch (const Error &e) {
        return e.userText();
    } catch (const std::exception &e) {
        return std::string("unexpected: ") + e.what();
    }
    return {};
}

// A fake router on loopback and the access that points at it.
struct RouterFixture {
    explicit RouterFixture(FakeRouter::Options options = {})
        : router(clock, options), access(settingsFor(router), routes) {
        EXPECT_TRUE(router.isListening()) << router.errorString().toStdString();
    }
    static RouterSettings settingsFor(const FakeRouter &router) {
        RouterSettings s;
        s.gatewayAddress = router.gatewayAddress();
        s.gatewayPort = router.gatewayPort();
        s.discoveryAddress = router.gatewayAddress();
        s.discoveryPort = router.ssdpPort();
        return s;
    }
    std::size_t gatewayDatagrams() const { return router.datagramsTo(FakeRouter::Datagram::Port::gateway).size(); }
    std::size_t searches() const { return router.datagramsTo(FakeRouter::Datagram::Port::ssdp).size(); }
    void waitForGatewayDatagrams(std::size_t n) { async::runUntil([&] { return gatewayDatagrams() >= n; }); }
    void waitForSearches(std::size_t n) { async::runUntil([&] { return searches() >= n; }); }

    async::ManualClock clock;
    net::FixedGatewayAddress routes;
    FakeRouter router;
    RouterAccess access;
};

}  // namespace tolvan::hostservices::router
