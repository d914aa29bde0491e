#include "log/Log.h"

namespace tolvan::log {

Q_LOGGING_CATEGORY(lifecycle, "com.dovrel.tolvanremote.Lifecycle", QtInfoMsg)
Q_LOGGING_CATEGORY(permissions, "com.dovrel.tolvanremote.Permissions", QtInfoMsg)
Q_LOGGING_CATEGORY(hostInventory, "com.dovrel.tolvanremote.HostInventory", QtInfoMsg)
Q_LOGGING_CATEGORY(hostDirectory, "com.dovrel.tolvanremote.HostDirectory", QtInfoMsg)
Q_LOGGING_CATEGORY(hostConnection, "com.dovrel.tolvanremote.HostConnection", QtInfoMsg)
Q_LOGGING_CATEGORY(hostAccount, "com.dovrel.tolvanremote.HostAccount", QtInfoMsg)
Q_LOGGING_CATEGORY(hostPresence, "com.dovrel.tolvanremote.HostPresence", QtInfoMsg)
Q_LOGGING_CATEGORY(accountInventory, "com.dovrel.tolvanremote.AccountInventory", QtInfoMsg)
Q_LOGGING_CATEGORY(directPeer, "com.dovrel.tolvanremote.DirectPeer", QtInfoMsg)
Q_LOGGING_CATEGORY(remoteSessionLog, "com.dovrel.tolvanremote.RemoteSessionLog", QtInfoMsg)
Q_LOGGING_CATEGORY(remoteConnection, "com.dovrel.tolvanremote.RemoteConnection", QtInfoMsg)

}  // namespace tolvan::log
