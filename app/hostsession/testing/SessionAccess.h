#pragma once
#include "hostsession/HostSessionHandling.h"

namespace tolvan::hostsession::testing {

// A test's way to the session's state, which only the session's parts write otherwise: to set up
// a session, its displays or its tasks where a test cannot reach them through the session's
// operations.
struct SessionAccess {
    static SessionState &state(HostSessionHandling &session) { return session.m_state; }
};

}  // namespace tolvan::hostsession::testing
