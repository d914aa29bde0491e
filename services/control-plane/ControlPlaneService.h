#pragma once
#include "AccountTokenVerifier.h"
#include "CredentialRecords.h"
#include "Database.h"
#include "DeviceStore.h"
#include "HostPresence.h"
#include "MediaAccessToken.h"
#include "ServiceClock.h"
#include "SessionStore.h"

#include "core/ClientEnrollmentRequest.h"
#include "core/HostEnrollmentRequest.h"
#include "core/HostStatusResponse.h"
#include "core/HostTransferResponse.h"
#include "core/LiveKitRouteRequest.h"
#include "core/OnlineHost.h"
#include "core/SessionConnection.h"
#include "core/SessionEndResponse.h"
#include "core/SessionRequest.h"

#include "httpd/FailureThrottle.h"

#include <optional>
#include <string>

namespace tolvan::controlplane {

struct ServiceSettings {
    std::string mediaApiKey;
    std::string mediaApiSecret;
    std::string hostRecoveryKey;  // empty: recovery is refused
    std::string liveKitURL = "ws://127.0.0.1:7880";  // clients put their own derived URL in its place
    std::int64_t offlineAfterMs = 15'000;             // a host that has not polled for this long is offline
    std::int64_t pendingLifetimeMs = 60'000;          // an unclaimed session lapses after this
    std::int64_t presencePersistMs = 5'000;
    int historyPageSize = 100;
};

// The longest display name of a device, in UTF-8 bytes.
inline constexpr std::size_t kMaxDisplayNameBytes = 256;

// The control plane's operations, one per call of the REST API, on verified inputs: the
// account the request's token speaks for and the credential of its Authorization header.
// Refusals are ControlPlaneError; every write runs in one transaction, so a refusal changes
// nothing. Main thread only.
class ControlPlaneService {
public:
    using Credential = std::optional<std::string>;

    // `db`, `hasher` and `clock` must outlive the service.
    ControlPlaneService(Database &db, const CredentialHasher &hasher, const ServiceClock &clock, ServiceSettings settings);

    protocol::HostEnrollmentResponse enrollHost(const AccountIdentity &account, const protocol::HostEnrollmentRequest &request);
    protocol::ClientEnrollmentResponse enrollClient(const AccountIdentity &account,
                                                    const protocol::ClientEnrollmentRequest &request);
    void bindDevice(const AccountIdentity &account, const Credential &credential);
    protocol::HostEnrollmentResponse recoverHostInstallation(const AccountIdentity &account,
                                                             const std::optional<std::string> &recoveryKey);
    protocol::HostTransferResponse hostTransfer(const AccountIdentity &account, const protocol::Uuid &hostId,
                                                const Credential &credential);
    protocol::HostTransferResponse transferHost(const AccountIdentity &account, const protocol::Uuid &hostId,
                                                const Credential &credential);
    // `route` is how the request reached this service; the host learns it with the claim.
    protocol::SessionConnection requestSession(const AccountIdentity &account, const Credential &credential,
                                               const protocol::SessionRequest &request,
                                               protocol::RequestRoute route);
    // A session for a controller of another account that presented a pairing grant for this host,
    // already verified for the requested host; `account` is the grant's. The controller is
    // recorded as a client device of that account; it ends the session with the session
    // credential, which needs no account token.
    protocol::SessionConnection requestPairedSession(const AccountIdentity &account,
                                                     const protocol::SessionRequest &request,
                                                     protocol::RequestRoute route);
    protocol::HostStatusResponse hostStatus(const AccountIdentity &account, const protocol::Uuid &hostId,
                                            const Credential &credential, bool claimPendingSession);
    protocol::Json connectionHistory(const AccountIdentity &account, const protocol::Uuid &hostId,
                                     const Credential &credential, std::int64_t cursor);
    protocol::LiveKitRouteResponse updateLiveKitRoute(const AccountIdentity &account, const Credential &credential,
                                                      const protocol::LiveKitRouteRequest &request);
    protocol::OnlineHostsResponse onlineHosts(const AccountIdentity &account, const Credential &credential);
    // The caller must be this host, with its owner's token; pairing itself is not offered yet.
    void authorizeHostCall(const AccountIdentity &account, const Credential &credential);
    protocol::SessionEndResponse endSession(const AccountIdentity &account, const protocol::Uuid &sessionId,
                                            const Credential &credential);
    // The same without an account token: only the session's own credential ends it then.
    protocol::SessionEndResponse endSessionWithItsCredential(const protocol::Uuid &sessionId,
                                                             const Credential &credential);
    // The host's sign-out notice: its presence ends and so do its sessions. Carries no account token.
    void hostSignedOut(const protocol::Uuid &hostId, const Credential &credential);

private:
    std::pair<protocol::Uuid, std::string> enroll(DeviceKind kind, const AccountIdentity &account,
                                                  const std::string &displayName);
    Device deviceOf(const Credential &credential);
    Device ownHost(const AccountIdentity &account, const protocol::Uuid &hostId, const Credential &credential);
    Device hostFor(const protocol::Uuid &hostId, const Credential &credential);
    // `account` is none for a request without an account token.
    protocol::SessionEndResponse endSessionAs(const AccountIdentity *account, const protocol::Uuid &sessionId,
                                              const Credential &credential);
    std::string mediaToken(const std::string &identity, const SessionRecord &session, bool canPublish) const;
    bool isBusy(const Device &host, std::int64_t nowMs);

    Database &m_db;
    const ServiceClock &m_clock;
    ServiceSettings m_settings;
    DeviceStore m_devices;
    CredentialRecords m_credentials;
    SessionStore m_sessions;
    HostPresence m_presence;
    MediaAccessToken m_mediaTokens;
    httpd::FailureThrottle m_recoveryAttempts;
};

}  // namespace tolvan::controlplane
