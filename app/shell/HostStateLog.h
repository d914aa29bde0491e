#pragma once
#include "async/Observable.h"
#include "host/HostAppState.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <optional>
#include <vector>

namespace tolvan::shell {

// Writes the host's state as the dashboard would show it, one line per change, to a stream
// (standard error in the application): "status: <message>", "failure: [<code>] <message>",
// "failure cleared", "published endpoint: <url>" and "paired Macs: <name> (<state>, online|offline),
// …" (or "none"; never the pair code). The model announces a change before the
// value changes, so each announcement is looked at on the next turn of the main loop, where
// several changes of one turn come out together. A status replaced within the turn still gets
// its line, before the one that replaced it: a switch's "Sharing …" that the next screen receipt
// overwrites at once was shown all the same. Main thread only.
class HostStateLog {
public:
    // `state` must outlive the log.
    HostStateLog(const host::HostAppState &state, std::FILE *stream);

private:
    void scheduleLook();
    void look();

    const host::HostAppState &m_state;
    std::FILE *m_stream;
    QObject m_context;  // the queued looks end with the log
    bool m_lookPending = false;
    std::vector<QString> m_statuses;  // the statuses set since the last look, in order
    std::optional<QString> m_status;
    std::optional<QString> m_failure;
    std::optional<std::string> m_endpoint;
    std::optional<std::string> m_pairedMacs;
    async::Subscription m_subscription;
    async::Subscription m_statusSubscription;
};

}  // namespace tolvan::shell
