#pragma once
#include "account/AccountUser.h"
#include "account/RemoteAccountInventoryError.h"
#include "account/RemotePairGrant.h"
#include "account/RemotePairSnapshot.h"
#include "async/Clock.h"
#include "core/HostConnectionHistory.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::account {

// The client of the account service's inventory calls: profile sync, pairing between Macs and
// connection records. Each call names the user it acts for and fails with `signedOut`, sending
// nothing, unless that user is signed in; it then fetches the user's ID token once and sends its
// request, retrying 429, 5xx and the five transient transport failures twice, after 0.5 s and
// 1 s. Host-side calls name the Mac by its host device id (in lower case in the path) and its
// installation credential. Failures: RemoteAccountInventoryError, the identity client's error,
// the HTTP client's error, or async::Cancelled. A plain value without state of its own: the
// session, the user and the clock must outlive it. Runs on the main loop.
class RemoteAccountInventory {
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};
    static constexpr std::chrono::seconds kImportTimeout{45};

    RemoteAccountInventory(std::shared_ptr<http::HttpClient> session, std::string accountServiceBaseURL,
                           AccountUser &user, async::Clock &clock);

    QCoro::Task<> syncProfile(std::stop_token stop, std::string userID) const;

    QCoro::Task<> requestPairing(std::stop_token stop, protocol::Uuid hostDeviceId, std::string hostCredential,
                                 std::string code, std::string userID) const;
    // Accepts the pairing, or with `remove` deletes it.
    QCoro::Task<> respondToPairing(std::stop_token stop, protocol::Uuid hostDeviceId, protocol::Uuid pairingId,
                                   std::string hostCredential, bool remove, std::string userID) const;
    // The Mac's pair code to show.
    QCoro::Task<std::string> registerPairCode(std::stop_token stop, protocol::Uuid hostDeviceId,
                                              std::string hostCredential, std::string userID) const;
    QCoro::Task<RemotePairSnapshot> fetchPairSnapshot(std::stop_token stop, protocol::Uuid hostDeviceId,
                                                      std::string hostCredential, std::string userID) const;
    QCoro::Task<RemotePairGrant> requestPairGrant(std::stop_token stop, protocol::Uuid hostDeviceId,
                                                  std::string hostCredential, protocol::Uuid targetHostId,
                                                  std::string userID) const;

    QCoro::Task<> recordConnection(std::stop_token stop, protocol::Uuid hostDeviceId, std::string hostCredential,
                                   protocol::Uuid controllerDeviceId, protocol::Uuid sessionId, std::string kind,
                                   std::string displayName, std::string userID) const;
    QCoro::Task<> importConnectionHistory(std::stop_token stop, protocol::Uuid hostDeviceId,
                                          std::string hostCredential,
                                          std::vector<protocol::HostConnectionHistory::Entry> entries,
                                          std::string userID) const;

private:
    struct Call {
        Call(QByteArray m, std::string p, std::optional<QByteArray> b, std::chrono::seconds t = kRequestTimeout)
            : method(std::move(m)), path(std::move(p)), body(std::move(b)), timeout(t) {}
        QByteArray method;
        std::string path;  // relative to the base URL
        std::optional<QByteArray> body;
        std::chrono::seconds timeout;
        std::optional<std::string> hostCredentialHeader = std::nullopt;
    };
    // Prepares, sends and classifies one call; the body of its 2xx answer.
    QCoro::Task<QByteArray> perform(std::stop_token stop, Call call, std::string userID) const;
    QCoro::Task<http::HttpResponse> send(std::stop_token stop, http::HttpRequest request) const;

    std::shared_ptr<http::HttpClient> m_session;
    std::string m_baseURL;
    AccountUser *m_user;
    async::Clock *m_clock;
};

}  // namespace tolvan::account
