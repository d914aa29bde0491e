#pragma once
#include <QCoro/QCoroTask>

#include <string>

namespace tolvan::controller {

// The signed-in user's hosts and their availability: the directory refresh with its retry, the
// availability refresh, the exclusion of this computer's own host and the check-again of a
// busy host. The refreshes asked for take turns in the order they were asked: one asked while
// another runs waits for it, and none is dropped. The views' periodic availability pass is the
// exception: it skips while a refresh runs or waits, and one under way gives way (ends without
// publishing) as soon as a refresh is asked, which probes availability itself. Main thread only.
class HostDirectory {
public:
    virtual ~HostDirectory() = default;

    // Lists the account's hosts and refreshes their availability; force skips the hold that a
    // failed listing leaves. Never throws but async::Cancelled when the model goes.
    virtual QCoro::Task<> refreshHosts(bool force) = 0;
    // Probes the known hosts for `userID` and publishes the host lists; with reloadPairs the
    // hosts paired with this computer are read again first. Does nothing unless `userID` is
    // signed in. Never throws but async::Cancelled when the model goes.
    virtual QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) = 0;
    // The periodic pass: an availability refresh for `userID` without reloading the pairings,
    // unless another refresh has the turn. Never throws but async::Cancelled when the model goes.
    virtual QCoro::Task<> periodicAvailability(std::string userID) = 0;
    // Runs after every assignment of excludedHostID: this computer's host leaves both lists.
    virtual void removeExcludedHost() = 0;
    // Cancels the pending retry of a failed listing, if one waits.
    virtual void cancelDirectoryRetry() = 0;
    // The selected host, held busy, is tried again.
    virtual void recheckBusyHost() = 0;
};

}  // namespace tolvan::controller
