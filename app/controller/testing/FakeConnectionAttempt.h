#pragma once
#include "controller/ConnectionAttempt.h"
#include "controller/ControllerTunnel.h"
#include "controller/SessionContext.h"
#include "controller/Uptime.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::controller {

// The connection attempt of the model's tests. Each attempt runs the next scripted step; an
// attempt without a step fails as an unreachable host would. Steps act on the model as the real
// attempt does: they keep connectionStage current, grant a session and see the first frame.
class FakeConnectionAttempt final : public ConnectionAttempt {
public:
    struct Call {
        protocol::OnlineHost host;
        std::shared_ptr<room::Room> room;
        Uptime startedAt;
    };
    // Everything the test may want to see after the attempt ended (it may outlive the model).
    struct Record {
        Call call;
        bool cancelled = false;  // the attempt's token stopped while it ran
        bool ended = false;
    };
    using Step = std::function<QCoro::Task<>(std::stop_token, FakeConnectionAttempt &, Call)>;

    static constexpr char kStageFinding[] = "Finding the Mac's current address";
    static constexpr char kStageRequesting[] = "Requesting a remote session";
    static constexpr char kStageWaiting[] = "Waiting for a decoded Mac screen frame";

    // `tunnelMessages` is what the attempt installs as the message handler of a tunnel it opens.
    FakeConnectionAttempt(SessionContext &context, ControllerTunnel::MessageHandler tunnelMessages)
        : m_context(context), m_tunnelMessages(std::move(tunnelMessages)) {}

    QCoro::Task<> perform(std::stop_token stop, protocol::OnlineHost host, std::shared_ptr<room::Room> room) override;

    // Scripting: the next attempts run these steps, in order.
    void then(Step step) { m_steps.push_back(std::move(step)); }
    // Grants a session, joins the room with the host in it, and sees a decoded frame: the model
    // is then connected as after its first screen receipt.
    static Step succeeds();
    // Fails with `error` at `stage`.
    static Step fails(std::exception_ptr error, std::string stage = kStageFinding);
    // Opens `tunnel` as the session's route (with the model's message handler), grants a
    // session and sees the first frame of the direct screen.
    static Step succeedsOverTunnel(std::shared_ptr<ControllerTunnel> tunnel);
    // Grants a session, then fails at the screen wait.
    static Step grantsThenFails(std::exception_ptr error);
    // Waits at `stage` until it is cancelled.
    static Step waitsForCancellation(std::string stage = kStageWaiting);

    // Pieces for steps of a test's own.
    void grantSession(const Call &call);
    void seeFirstFrame();

    const std::vector<std::shared_ptr<Record>> &records() const { return m_records; }
    std::size_t attempts() const { return m_records.size(); }
    SessionContext &context() { return m_context; }

    // The session id and credential grantSession() gives the n-th granted session (from 1).
    static protocol::Uuid sessionIDOf(int n);
    static std::string credentialOf(int n) { return "session-credential-" + std::to_string(n); }
    static constexpr char kControlPlane[] = "https://mac.example:8443";

private:
    SessionContext &m_context;
    ControllerTunnel::MessageHandler m_tunnelMessages;
    std::deque<Step> m_steps;
    std::vector<std::shared_ptr<Record>> m_records;
    int m_granted = 0;
};

}  // namespace tolvan::controller
