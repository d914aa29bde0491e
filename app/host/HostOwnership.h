#pragma once
#include "account/HostInstallation.h"
#include "core/JsonCodec.h"
#include "http/HttpRequest.h"

#include <QCoro/QCoroTask>

#include <stop_token>
#include <string>

namespace tolvan::async {
class TaskHandle;
}

namespace tolvan::host {

class HostAppModel;

// This computer's move from a previous account: the lookup of the previous owner after an
// ownership conflict, the removal of the previous link (the control plane's transfer to the
// signed-in account) and, once hosting is ready again, the release of the previous owner's
// records at the account service. The pending release is kept in the keychain under
// "host-transfer-cleanup:" and the user id. The account-service calls name the computer by its
// host device id and its installation credential. Main thread only.
class HostOwnership {
public:
    // `model` must outlive this; nothing is called on it before its constructor has returned.
    explicit HostOwnership(HostAppModel &model);

    static QString cleanupAccount(const std::string &userID);

    // Shows the previous owner's e-mail address when the account service names one other than
    // the signed-in user, while the conflict lasts. Failures are logged. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> lookUpPreviousOwner(std::stop_token stop, std::string userID);
    // Moves this computer to the signed-in account and starts hosting again. Throws
    // ControlPlaneClientError (invalidConfiguration without a conflict, a signed-in user or a
    // stored installation), the keychain's, the agent's or the control plane's error; throws
    // async::Cancelled when `stop` stops or the user or the conflict changed during a wait.
    QCoro::Task<> removePreviousLink(std::stop_token stop);
    // Sends the pending release for `installation`'s host device and forgets it once the account
    // service accepted it. Failures are logged. Never fails; throws async::Cancelled.
    QCoro::Task<> releasePreviousOwner(std::stop_token stop, std::string userID,
                                       account::HostInstallation installation);
    // Starts the release as the model's transfer-cleanup task, once per hosting run.
    void startTransferCleanup(const std::string &userID, const account::HostInstallation &installation);

private:
    QCoro::Task<http::HttpResponse> postToAccountService(std::stop_token stop, std::string path, protocol::Json body,
                                                         std::string token);
    QCoro::Task<> transferCleanupTaskBody(std::stop_token stop, const async::TaskHandle *self, std::string userID,
                                          account::HostInstallation installation);

    HostAppModel &m_model;
};

}  // namespace tolvan::host
