#include "SupervisorFixture.h"

#include <csignal>
#include <functional>
#include <sys/wait.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;

// The real launcher, whose children record every bounded wait and signal. A wait that the row
// says the agent outlasts ends as soon as the fake has noted what it ignored (the end of its
// input, then SIGTERM), instead of spending its whole bound in real time.
class RecordingLauncher final : public process::ProcessLauncher {
public:
    struct Record {
        std::vector<std::chrono::milliseconds> waits;
        std::vector<int> sent;
    };

    process::SpawnedProcess spawn(const process::SpawnRequest &request) override {
        auto spawned = m_launcher.spawn(request);
        spawned.process = std::make_unique<Child>(std::move(spawned.process), *this);
        return spawned;
    }
    Record record;
    int outlastedWaits = 0;  // how many of the first bounded waits the agent outlasts
    std::function<bool(int waits)> noted;  // whether the fake noted what the first `waits` waits were for

private:
    class Child final : public process::ChildProcess {
    public:
        Child(std::unique_ptr<process::ChildProcess> real, RecordingLauncher &owner)
            : m_real(std::move(real)), m_owner(owner) {}
        pid_t pid() const override { return m_real->pid(); }
        // An agent that ends the moment its input closes may be gone before the stop looks at it;
        // it counts as running until the first bounded wait, so that every row sees its waits.
        bool isRunning() override { return m_owner.record.waits.empty() || m_real->isRunning(); }
        std::optional<process::ExitStatus> exitStatus() const override { return m_real->exitStatus(); }
        void signal(int signal) override {
            m_owner.record.sent.push_back(signal);
            m_real->signal(signal);
        }
        bool waitForExit(std::chrono::milliseconds timeout) override {
            auto &waits = m_owner.record.waits;
            waits.push_back(timeout);
            const int count = static_cast<int>(waits.size());
            if (count > m_owner.outlastedWaits) return m_real->waitForExit(timeout);
            while (!m_owner.noted(count) && !m_real->waitForExit(1ms)) {
            }
            return m_real->waitForExit(0ms);
        }

    private:
        std::unique_ptr<process::ChildProcess> m_real;
        RecordingLauncher &m_owner;
    };
    process::PosixProcessLauncher m_launcher;
};

struct StopCase {
    const char *name;
    json behaviour;
    int outlastedWaits;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<int> sent;
    std::vector<std::string> events;
    friend void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
};

struct LauncherHolder {
    RecordingLauncher launcher;
};

class BoundedStop : LauncherHolder, public SupervisorFixture, public testing::WithParamInterface<StopCase> {
protected:
    BoundedStop() : SupervisorFixture(&launcher) {}
    using LauncherHolder::launcher;
};

TEST_P(BoundedStop, EndsAndReapsEvenAnAgentThatIgnoresItsInputAndSigterm) {
    const auto &c = GetParam();
    launcher.outlastedWaits = c.outlastedWaits;
    launcher.noted = [&](int waits) { return static_cast<int>(bundle.events(0).size()) >= waits; };
    bundle.script(c.behaviour);
    ASSERT_EQ(start(), Outcome<bool>(true));
    const pid_t pid = *supervisor->agentProcessId();

    supervisor->stop();
    EXPECT_EQ(launcher.record.waits, c.waits);
    EXPECT_EQ(launcher.record.sent, c.sent);
    EXPECT_EQ(bundle.events(0), c.events);
    EXPECT_FALSE(supervisor->agentProcessId());
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped, no zombie left";
    EXPECT_EQ(::kill(pid, 0), -1);
}

const json kIgnoresInput = {{"ready", R"({"ready":true})"}, {"endOfInput", "ignore"}};
const json kIgnoresBoth = {{"ready", R"({"ready":true})"}, {"endOfInput", "ignore"}, {"terminate", "ignore"}};

INSTANTIATE_TEST_SUITE_P(Agents, BoundedStop, testing::Values(
    StopCase{"ExitsWhenItsInputCloses", {{"ready", R"({"ready":true})"}}, 0, {10'000ms}, {}, {"end-of-input"}},
    StopCase{"ExitsOnSigterm", kIgnoresInput, 1, {10'000ms, 5'000ms}, {SIGTERM}, {"end-of-input"}},
    StopCase{"NeedsSigkill", kIgnoresBoth, 2, {10'000ms, 5'000ms, 5'000ms}, {SIGTERM, SIGKILL},
             {"end-of-input", "terminate"}}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::hostservices
