#pragma once
#include "controller/ConnectionLoop.h"
#include "controller/HostDirectory.h"
#include "controller/SessionContext.h"
#include "controller/SessionMessenger.h"
#include "controller/SessionTeardown.h"

#include <QCoro/QCoroTask>

#include <string>

namespace tolvan::controller {

// What frames the use of the controller's session: preparing it for a signed-in user,
// forgetting the account at sign-out, ending a session locally, the viewer going out of view
// and back, and rebuilding the video view. Main thread only.
class SessionLifecycle {
public:
    SessionLifecycle(SessionContext &context, SessionMessenger &messenger, SessionTeardown &teardown,
                     ConnectionLoop &loop, HostDirectory &directory)
        : m_context(context), m_messenger(messenger), m_teardown(teardown), m_loop(loop), m_directory(directory) {}

    // Ends any session, shows the user's cached hosts as offline, syncs the account profile and
    // refreshes the directory. Does nothing for the user already served.
    QCoro::Task<> start(std::string userID);
    // Ends any session and forgets everything of the account but this computer's own host id.
    QCoro::Task<> resetForSignOut();
    // Tells the host, stops the connection loop and waits for it, tears the session down.
    QCoro::Task<> disconnect();
    void setAppInBackground(bool inBackground);
    void refreshVideoView();

private:
    // The marks the host lists carried for the last user: pairings, busy and publicly reachable
    // hosts, the listing's failure and its retry.
    void forgetHostListMarks();

    SessionContext &m_context;
    SessionMessenger &m_messenger;
    SessionTeardown &m_teardown;
    ConnectionLoop &m_loop;
    HostDirectory &m_directory;
};

}  // namespace tolvan::controller
