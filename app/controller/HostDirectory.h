#pragma once
#include <QCoro/QCoroTask>

#include <string>

namespace tolvan::controller {

// The signed-in user's hosts and their availability: the directory refresh with its retry, the
// availability refresh, the exclusion of this computer's own host and the check-again of a
// busy host. isRefreshingHosts guards against overlapping refreshes: the directory refresh sets
// it while it runs and returns at once when it finds it set, and the views' periodic availability
// refresh skips its turn while it is set and sets it around its own pass; nothing waits for it
// to clear. The availability refresh itself neither reads nor writes it. Main thread only.
class HostDirectory {
public:
    virtual ~HostDirectory() = default;

    // Lists the account's hosts and refreshes their availability; force skips the hold that a
    // failed listing leaves. Does nothing while isRefreshingHosts is set. Never throws but
    // async::Cancelled when the model goes.
    virtual QCoro::Task<> refreshHosts(bool force) = 0;
    // Probes the known hosts for `userID` and publishes the host lists; with reloadPairs the
    // hosts paired with this computer are read again first. Does nothing unless `userID` is
    // signed in. Never throws but async::Cancelled when the model goes.
    virtual QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) = 0;
    // Runs after every assignment of excludedHostID: this computer's host leaves both lists.
    virtual void removeExcludedHost() = 0;
    // Cancels the pending retry of a failed listing, if one waits.
    virtual void cancelDirectoryRetry() = 0;
    // The selected host, held busy, is tried again.
    virtual void recheckBusyHost() = 0;
};

}  // namespace tolvan::controller
