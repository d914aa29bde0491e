// A pairing grant from the cloud's account service opens a paired session at a real control plane.
#include "CloudSettings.h"
#include "TokenSigner.h"
#include "account/RemoteAccountInventory.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "testing/LocalCloud.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;
using nlohmann::json;
using protocol::Uuid;

// Takes a pairing from enrolment to an opened session over HTTP, with the control plane as a child
// process and the cloud run by the test. The cloud, the token signer and the control plane's key
// file share one temporary directory. Ada's host enrols first and her endpoint is published; then
// a pair code, Bob's request and Ada's answer lead to the grant. That grant is finally sent to the
// control plane twice, once beside a stranger's token and once with no token at all.
class SignedInUser final : public account::AccountUser {
public:
    SignedInUser(std::string uid, std::string token) : m_uid(std::move(uid)), m_token(std::move(token)) {}
    std::optional<std::string> currentUserID() const override { return m_uid; }
    // Hands out a copy of the token given at construction, so the member stays intact for the next
    // call. It is not renewed, so the user is good for the 3600 seconds the token was signed for.
    QCoro::Task<std::string> idToken(std::stop_token) override { co_return std::string(m_token); }

private:
    std::string m_uid, m_token;
};

TEST(PairGrantEndToEnd, GrantAloneOpensAPairedSessionForItsAccount) {
    QTemporaryDir dir;
    cloud::LocalCloud cloud(dir.path(), settings::kIdentityIssuer, settings::kIdentityAudience);
    const cloud::TokenSigner keys(dir.path());
    // Signs a new token per call, with the uid in both sub and user_id. One signed at second 1000
    // would expire at second 4600.
    const auto token = [&](const std::string &uid) {
        const auto now = QDateTime::currentSecsSinceEpoch();
        return keys
            .sign({{"iss", settings::kIdentityIssuer}, {"aud", settings::kIdentityAudience}, {"sub", uid},
                   {"user_id", uid}, {"iat", now}, {"exp", now + 3600}, {"email_verified", true}})
            .toStdString();
    };

    // Port 0 lets the system pick a free port, which is then read back from the process. The keys
    // URL points into the directory the cloud and the signer were given, and both are constructed
    // before this process starts.
    ServiceProcess controlPlane(TOLVAN_CONTROL_PLANE_EXECUTABLE, {},
                                {{"HOST", "127.0.0.1"},
                                 {"PORT", "0"},
                                 {"DATABASE_PATH", dir.filePath("control-plane.sqlite3").toStdString()},
                                 {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
                                 {"LIVEKIT_API_SECRET", "media-secret-for-tests"},
                                 {"PAIRING_HASH_KEY", "pairing-hash-key-for-tests"},
                                 {"HOST_RECOVERY_KEY", "recovery-key-for-tests"},
                                 {"TOLVAN_REMOTE_HOST_MODE", "1"},
                                 {"TOLVAN_IDENTITY_KEYS_URL", "file://" + dir.filePath("identity/jwks.json").toStdString()}});
    const auto port = controlPlane.waitUntilListening();
    ASSERT_TRUE(port);
    LoopbackHttpClient cp(*port);

    // Ada's Mac enrols with its control plane and comes online.
    const auto enrolled = cp.request("POST", "/tolvan-remote/hosts/enroll", {{"X-Account-Token", token("ada")}},
                                     json{{"displayName", "Ada's Mac"}}.dump());
    // Fatal on failure, because the next lines read the id and the credential out of this body.
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    const auto hostId = *Uuid::parse(enrolled.json()["hostDeviceId"].get<std::string>());
    const auto hostCredential = enrolled.json()["credential"].get<std::string>();
    ASSERT_EQ(cp.request("GET", "/tolvan-remote/hosts/" + hostId.toString() + "/status",
                         {{"X-Account-Token", token("ada")}, {"Authorization", "Bearer " + hostCredential},
                          {"X-Claim-Pending-Session", "false"}})
                  .status,
              200);

    // Bob's Mac pairs with it through the account service and asks for a grant.
    async::ManualClock clock;
    // The client is given the cloud's own CA certificate, since no public authority vouches for
    // it. Both inventories share this one client.
    auto session = std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{cloud.caCertificate()});
    const auto base = cloud.baseUrl().toStdString() + "/tolvanRemoteAccess";
    SignedInUser ada("ada", token("ada")), bob("bob", token("bob"));
    const account::RemoteAccountInventory adaInventory(session, base, ada, clock), bobInventory(session, base, bob, clock);
    const Uuid bobsMac = Uuid::random();
    // Every value is wrapped in its type, as in Firestore's document JSON. The host id is in lower
    // case here and in the URL below, while the control plane gets the toString form.
    const json endpoint{{"fields",
                         {{"endpoint", {{"stringValue", "https://ada.example:8443"}}},
                          {"hostDeviceId", {{"stringValue", hostId.toLowerString()}}},
                          {"displayName", {{"stringValue", "Ada's Mac"}}}}}};
    http::HttpRequest publish{"PATCH", QString::fromStdString(base + "/v1/me/hosts/" + hostId.toLowerString()),
                              {{"Authorization", "Bearer " + QByteArray::fromStdString(token("ada"))}},
                              QByteArray::fromStdString(endpoint.dump()), std::chrono::seconds(15)};
    ASSERT_EQ(async::runTask(session->send(publish, {})).status, 200);
    // The five calls run one after another because each needs what came before: Bob's request
    // carries this code, and Ada learns the pairing's id from her snapshot.
    const auto code = async::runTask(adaInventory.registerPairCode({}, hostId, "ada-mac", "ada"));
    async::runTask(bobInventory.requestPairing({}, bobsMac, "bob-mac", code, "bob"));
    // at(0) throws on an empty list, so a request that never reached Ada fails the test here.
    const auto pairing = async::runTask(adaInventory.fetchPairSnapshot({}, hostId, "ada-mac", "ada")).pairedMacs.at(0);
    async::runTask(adaInventory.respondToPairing({}, hostId, pairing.id, "ada-mac", false, "ada"));
    const auto grant = async::runTask(bobInventory.requestPairGrant({}, bobsMac, "bob-mac", hostId, "bob"));

    // Bob's controller sends the grant alone: Ada's Mac gets no token of Bob's account.
    const auto ask = [&](std::optional<std::string> user) {
        std::map<std::string, std::string> headers;
        if (user) headers["X-Account-Token"] = token(*user);
        return cp.request("POST", "/tolvan-remote/sessions", headers,
                          json{{"hostDeviceId", hostId.toString()}, {"pairGrant", grant.grant}}.dump());
    };
    // The refusal comes first on purpose of order: the same grant must still open a session
    // afterwards, so a refused attempt may not use it up.
    const auto refused = ask("carol");  // someone else's token beside Bob's grant
    EXPECT_EQ(refused.status, 403) << refused.body;
    const auto accepted = ask(std::nullopt);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(accepted.json().contains("sessionCredential"));
}

}  // namespace
}  // namespace tolvan
