#pragma once
// A supervisor over the scriptable fake agent, on a manual clock, with an in-memory keychain.
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/HostServiceSupervisor.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "process/PosixProcessLauncher.h"
#include "process/testing/FakeAgentBundle.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

namespace tolvan::hostservices {

using nlohmann::json;
using Case = HostServiceSupervisorError::Case;

// What an operation ended with: its value, a supervisor error's case, or the text of the agent's
// error reply or of another error.
template <class T>
using Outcome = std::variant<std::monostate, T, Case, std::string>;

class SupervisorFixture : public testing::Test {
protected:
    explicit SupervisorFixture(process::ProcessLauncher *launcher = nullptr);
    ~SupervisorFixture() override;

    // Starts the operation at once; its outcome lands in the returned holder.
    template <class T>
    std::shared_ptr<Outcome<T>> begin(QCoro::Task<T> task);
    std::shared_ptr<Outcome<bool>> beginStart();
    // Runs until the operation has ended.
    template <class T>
    Outcome<T> finish(const std::shared_ptr<Outcome<T>> &outcome) {
        async::runUntil([&] { return !std::holds_alternative<std::monostate>(*outcome); });
        return *outcome;
    }
    Outcome<bool> start() { return finish(beginStart()); }
    // Runs until `condition` holds, looking again every few milliseconds: for what only the fake
    // agent's records show, which wakes no event of this process.
    template <class Condition>
    void poll(Condition condition) {
        QTimer look;
        look.start(2);
        async::runUntil(condition);
    }
    Outcome<bool> applyRoute(const QString &pub = "203.0.113.7", std::uint16_t tcp = 30001) {
        return finish(begin(supervisor->applyRoute({}, pub, "192.168.1.20", tcp, 40001)));
    }
    Outcome<bool> applyDirectPeerRoute() { return finish(begin(supervisor->applyDirectPeerRoute({}))); }
    // The agent's environment of the n-th start, as NAME=value entries.
    std::vector<std::string> environmentOf(int launch) const;
    std::string environmentValue(int launch, const std::string &name) const;

    async::ManualClock clock;
    process::FakeAgentBundle bundle;
    keychain::InMemoryKeychain keychain;
    process::PosixProcessLauncher posixLauncher;
    HostServiceLocations locations;
    std::optional<HostServiceSupervisor> supervisor;
    std::vector<QCoro::Task<>> running;
};

template <class T>
std::shared_ptr<Outcome<T>> SupervisorFixture::begin(QCoro::Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    running.push_back([](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<> {
        try {
            *o = co_await std::move(t);
        } catch (const HostServiceSupervisorError &e) {
            if (e.errorCase() == Case::service) *o = e.userText();
            else *o = e.errorCase();
        } catch (const std::exception &e) {
            *o = std::string(e.what());
        }
    }(std::move(task), outcome));
    return outcome;
}

}  // namespace tolvan::hostservices
