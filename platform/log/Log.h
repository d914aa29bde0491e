#pragma once
#include <QLoggingCategory>

// The application's log areas. Every category is named "com.dovrel.tolvanremote.<Area>", so the
// system log can be filtered by subsystem and area. Log with Qt's macros:
//     qCInfo(tolvan::log::lifecycle) << "Hosting started for" << userID;
// Variable parts are logged as they are; secrets, tokens and callback URLs are never logged.
namespace tolvan::log {

inline constexpr char kSubsystem[] = "com.dovrel.tolvanremote";

Q_DECLARE_LOGGING_CATEGORY(lifecycle)
Q_DECLARE_LOGGING_CATEGORY(permissions)
Q_DECLARE_LOGGING_CATEGORY(hostInventory)
Q_DECLARE_LOGGING_CATEGORY(hostDirectory)
Q_DECLARE_LOGGING_CATEGORY(hostConnection)
Q_DECLARE_LOGGING_CATEGORY(hostAccount)
Q_DECLARE_LOGGING_CATEGORY(hostPresence)
Q_DECLARE_LOGGING_CATEGORY(accountInventory)
Q_DECLARE_LOGGING_CATEGORY(directPeer)
Q_DECLARE_LOGGING_CATEGORY(remoteSessionLog)
Q_DECLARE_LOGGING_CATEGORY(remoteConnection)

}  // namespace tolvan::log
