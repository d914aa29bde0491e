#pragma once
#include <QString>

namespace tolvan::hostservices {

// Where the host services live: the application bundle, the data directory handed to the agent,
// and the data directory of earlier sandboxed builds that the migration copies from.
struct HostServiceLocations {
    QString bundleDirectory;      // ".../Tolvan Remote.app"
    QString dataDirectory;        // "<user data directory>/TolvanRemoteHostServices"
    QString formerDataDirectory;  // below the home directory, where a user copied it

    // The locations for a user whose data directory ($XDG_DATA_HOME, by default ~/.local/share)
    // and home directory are given.
    static HostServiceLocations forUser(const QString &bundleDirectory, const QString &userDataDirectory,
                                        const QString &homeDirectory);
    // The agent's executable inside the bundle.
    QString agentExecutable() const;
};

}  // namespace tolvan::hostservices
