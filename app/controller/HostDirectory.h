#pragma once
#include <QCoro/QCoroTask>

namespace tolvan::controller {

// The signed-in user's hosts and their availability: the directory refresh with its retry, and
// the exclusion of this computer's own host. Main thread only.
class HostDirectory {
public:
    virtual ~HostDirectory() = default;

    // Lists the account's hosts and refreshes their availability; force skips the hold that a
    // failed listing leaves. Never throws but async::Cancelled when the model goes.
    virtual QCoro::Task<> refreshHosts(bool force) = 0;
    // Runs after every assignment of excludedHostID: this computer's host leaves both lists.
    virtual void removeExcludedHost() = 0;
    // Cancels the pending retry of a failed listing, if one waits.
    virtual void cancelDirectoryRetry() = 0;
};

}  // namespace tolvan::controller
