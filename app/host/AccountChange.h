#pragma once
#include "host/HostAppContext.h"
#include "host/HostSession.h"
#include "host/HostingPipeline.h"
#include "host/LocalState.h"

#include <QCoro/QCoroTask>

#include <stop_token>
#include <string>

namespace tolvan::host {

// Starting hosting for the signed-in account: forgets the state of the earlier hosting run,
// stops the direct tunnel, has the account service sync the user's profile, refreshes the local
// state and starts the service task, which runs the start-up pipeline for that user. Main
// thread only.
class AccountChange {
public:
    // Every reference must outlive this; `session` is only used after construction.
    AccountChange(HostAppContext &context, LocalState &localState, HostingPipeline &pipeline, HostSession &session);

    // Returns at once while a service task runs for the same user. Otherwise begins a new hosting
    // run and returns once its service task was started. A later call begins a later run: a call
    // whose run was overtaken while it waited starts nothing, and a new service task always
    // replaces (and cancels) the one before, so one pipeline runs. The enrolment in memory is
    // kept for the same user only. Never fails; throws async::Cancelled when `stop` stops.
    QCoro::Task<> startHosting(std::stop_token stop, std::string userID);

private:
    void startServiceTask(std::string userID);

    HostAppContext &m_context;
    LocalState &m_localState;
    HostingPipeline &m_pipeline;
    HostSession &m_session;
};

}  // namespace tolvan::host
