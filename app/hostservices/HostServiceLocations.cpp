/*
 * Derives the host services' paths by joining strings; nothing is looked up or created on disk.
 */
#include "hostservices/HostServiceLocations.h"

namespace tolvan::hostservices {

HostServiceLocations HostServiceLocations::forUser(const QString &bundleDirectory, const QString &userDataDirectory,
                                                   const QString &homeDirectory) {
    // Aggregate initialisation: the values follow the order in which the struct declares its
    // fields, so reordering those swaps the paths silently.
    return {bundleDirectory, userDataDirectory + QStringLiteral("/TolvanRemoteHostServices"),
            homeDirectory + QStringLiteral("/Library/Containers/com.dovrel.tolvanremote/Data/Library/"
                                           "Application Support/TolvanRemoteHostServices")};
}

QString HostServiceLocations::agentExecutable() const {
    return bundleDirectory + QStringLiteral("/Contents/Helpers/Sentrel");
}

}  // namespace tolvan::hostservices
