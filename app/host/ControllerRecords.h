#pragma once
#include "account/HostInstallation.h"
#include "async/TaskHandle.h"
#include "core/ControllerDeviceProfile.h"
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <stop_token>
#include <string>

namespace tolvan::host {

// The account service's record of the controllers that connected to this host: one record for
// each verified session (and again when its controller's kind or name changes), and the one-time
// import of the local control plane's own history. Both are best-effort: failures are logged and
// retried later. Main thread only.
class ControllerRecords {
public:
    // No record is posted within this time of the last attempt.
    static constexpr std::chrono::seconds kRecordHold{60};
    // No import starts within this time of the last one.
    static constexpr std::chrono::seconds kImportHold{3600};

    // The kind the account service is told for a family.
    static std::string kindOf(protocol::ControllerDeviceFamily family);
    // The user-defaults key that marks the history of a user and host as imported.
    static QString importMarkerKey(const std::string &userID, const protocol::Uuid &hostDeviceId);

    // `context` and `session` must outlive this; `session` is only used after construction.
    ControllerRecords(HostAppContext &context, HostSession &session);

    // Posts the connection record of the session in progress once its controller sent a screen
    // receipt, unless the account service accepted the same record already. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> recordVerifiedControllerSession(std::stop_token stop);
    // Starts the import of the local control plane's connection history into the account service
    // when it is due: the pair code is registered, the history of this user and host was not
    // imported yet, no import runs and none started within the hour.
    void importLegacyHistoryIfNeeded(const std::string &userID, const account::HostInstallation &installation);

private:
    QCoro::Task<> legacyHistoryImportTask(std::stop_token stop, const async::TaskHandle *self, std::string userID,
                                          account::HostInstallation installation, QString markerKey);
    QCoro::Task<> importPages(std::stop_token stop, const std::string &userID,
                              const account::HostInstallation &installation, const QString &markerKey);
    bool stillFor(const std::string &userID, const account::HostInstallation &installation) const;

    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host
