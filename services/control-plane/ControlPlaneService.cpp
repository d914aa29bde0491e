/*
 * Answers each control-plane request by checking it against stored devices, credentials and
 * sessions, writing in one transaction, and building the reply. A presented credential is resolved
 * to a device, then its kind, id and owner are checked as the operation needs; a failed check
 * throws before the transaction opens. Controllers' requests create sessions, a host's status poll
 * finds and claims the pending one, and either side can end it. The same polls feed the presence
 * that decides whether a host may be asked for a session. Presence and the recovery throttle are
 * updated outside the transactions, so their place in each method matters.
 */
#include "ControlPlaneService.h"

#include "ControlPlaneError.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace tolvan::controlplane {

using protocol::Uuid;

namespace {

const char *const kDifferentAccount = "Device belongs to a different account.";
const char *const kBadRecoveryKey = "The host recovery key is not valid.";

// Recovery keys are guessed at most a few times a minute, by one account or by all together; the
// overall lock holds back only accounts that have guessed wrong themselves. Recovery is asked for
// from the Mac itself, so every caller has the same address, and that tells nobody apart.
constexpr httpd::FailureThrottle::Limits kRecoveryLimits{{5, 1'000, 15 * 60'000, 60 * 60'000},
                                                         std::nullopt,
                                                         {20, 1'000, 60'000, 10 * 60'000},
                                                         httpd::FailureThrottle::OverallLock::RefusesFailedCallers};
const char *const kNotThisMac = "This credential does not belong to this Mac.";

// Being noreturn, it lets callers dereference an optional right after the check that refuses an
// empty one.
[[noreturn]] void refuse(int status, const std::string &reason) { throw ControlPlaneError(status, reason); }

// The size check keeps CRYPTO_memcmp within both strings; for equal sizes the time taken does not
// depend on where the bytes differ.
bool sameSecret(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The form the application draws a recovery key in: 32 random bytes as lower-case hexadecimal.
bool isRecoveryKeyForm(const std::string &text) {
    // 32 bytes at two digits each make 64 characters. Upper-case digits fail, and a configured key
    // in any other form can match nothing, because the presented key must pass this test first.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isIPv4(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void requireOwner(const Device &device, const AccountIdentity &account) {
    if (device.ownerId != account.userId) refuse(403, kDifferentAccount);
}

}  // namespace

// Members are initialised in the order the class declares them, so m_settings must stay declared
// ahead of the members built from it. They read m_settings, not the parameter, which has been
// moved from by then.
ControlPlaneService::ControlPlaneService(Database &db, const CredentialHasher &hasher, const ServiceClock &clock,
                                         ServiceSettings settings)
    : m_db(db),
      m_clock(clock),
      m_settings(std::move(settings)),
      m_devices(db),
      m_credentials(db, hasher),
      m_sessions(db, m_settings.pendingLifetimeMs),
      m_presence(m_settings.offlineAfterMs, m_settings.presencePersistMs),
      m_mediaTokens(m_settings.mediaApiKey, m_settings.mediaApiSecret),
      m_recoveryAttempts(kRecoveryLimits) {}

// Resolves a credential to its device, whichever kind that is, and leaves kind and owner to the
// caller. A session's credential resolves too but is refused here, so it cannot stand in for an
// installation's. An unknown credential and a device that no longer exists get the same answer.
Device ControlPlaneService::deviceOf(const Credential &credential) {
    if (!credential) refuse(401, "An installation credential is required.");
    const auto subject = m_credentials.resolve(*credential);
    if (!subject || subject->kind != CredentialSubject::Kind::Device) refuse(401, "This installation is not known here.");
    auto device = m_devices.find(subject->id);
    if (!device) refuse(401, "This installation is not known here.");
    return *device;
}

// Checks that the caller is this very host but not who owns it. The transfer calls need that,
// since there the account may differ from the owner, and so does sign-out, which has no account at
// all.
Device ControlPlaneService::hostFor(const Uuid &hostId, const Credential &credential) {
    Device device = deviceOf(credential);
    if (device.kind != DeviceKind::Host || device.id != hostId) refuse(403, kNotThisMac);
    return device;
}

// Adds the owner check to hostFor, so once a host is transferred the previous account's token is
// refused even with the host's own credential.
Device ControlPlaneService::ownHost(const AccountIdentity &account, const Uuid &hostId, const Credential &credential) {
    Device host = hostFor(hostId, credential);
    requireOwner(host, account);
    return host;
}

std::string ControlPlaneService::mediaToken(const std::string &identity, const SessionRecord &session,
                                            bool canPublish) const {
    // The clock counts milliseconds and the token is signed with whole seconds: 1,700,000,500
    // becomes 1,700,000.
    return m_mediaTokens.sign({identity, session.room, canPublish, true, true}, m_clock.nowMs() / 1000);
}

std::pair<Uuid, std::string> ControlPlaneService::enroll(DeviceKind kind, const AccountIdentity &account,
                                                         const std::string &displayName) {
    // size() counts bytes, not characters: 100 characters of three bytes each make 300 and are
    // refused. An empty name passes.
    if (displayName.size() > kMaxDisplayNameBytes) {
        refuse(400, "The display name is longer than " + std::to_string(kMaxDisplayNameBytes) + " bytes.");
    }
    const auto now = m_clock.nowMs();
    // The device and its credential are committed together, so a failure to issue the credential
    // leaves no device that nobody can sign in as.
    Transaction transaction(m_db);
    const Device device = m_devices.insert(kind, account.userId, displayName, now);
    std::string credential = m_credentials.issueForDevice(device.id, now);
    transaction.commit();
    // The return value is the one chance to hand over the credential's text, since only its salted
    // hash is stored.
    return {device.id, std::move(credential)};
}

protocol::HostEnrollmentResponse ControlPlaneService::enrollHost(const AccountIdentity &account,
                                                                 const protocol::HostEnrollmentRequest &request) {
    auto [id, credential] = enroll(DeviceKind::Host, account, request.displayName);
    return {id, std::move(credential)};
}

protocol::ClientEnrollmentResponse ControlPlaneService::enrollClient(const AccountIdentity &account,
                                                                     const protocol::ClientEnrollmentRequest &request) {
    auto [id, credential] = enroll(DeviceKind::Client, account, request.displayName);
    return {id, std::move(credential)};
}

void ControlPlaneService::bindDevice(const AccountIdentity &account, const Credential &credential) {
    // Writes nothing: returning without a refusal is the whole answer, for a host and a controller
    // alike.
    requireOwner(deviceOf(credential), account);
}

protocol::HostEnrollmentResponse ControlPlaneService::recoverHostInstallation(
    const AccountIdentity &account, const std::optional<std::string> &recoveryKey) {
    // Comes before the throttle, so requests to a service without a recovery key are not counted
    // as wrong guesses.
    if (m_settings.hostRecoveryKey.empty()) refuse(403, "Host installation recovery is not available.");
    const auto now = m_clock.nowMs();
    // Asked before the key is looked at, so even the right key is refused while a lock lasts. The
    // wait is rounded up to whole seconds, so the client is not told to return too early: 1 ms
    // becomes 1 s, 1,000 ms stays 1 s and 1,001 ms becomes 2 s.
    if (const auto wait = m_recoveryAttempts.waitMs(account.userId, {}, now); wait > 0)
        throw ControlPlaneError(429, "Too many failed attempts. Try again later.", (wait + 999) / 1000);
    // A missing, malformed or wrong key counts as a failure alike and gets the same reason. The
    // order matters: the key is dereferenced only once it is known to be there.
    if (!recoveryKey || !isRecoveryKeyForm(*recoveryKey) || !sameSecret(*recoveryKey, m_settings.hostRecoveryKey)) {
        m_recoveryAttempts.failed(account.userId, {}, now);
        refuse(403, kBadRecoveryKey);
    }
    // Reported before the hosts are looked up, so a caller with the right key but no host of its
    // own is refused below without a failed attempt being counted.
    m_recoveryAttempts.succeeded(account.userId);
    const auto hosts = m_devices.hostsOf(account.userId);
    // With several hosts on the account, the first one the store returns is recovered.
    const auto own = hosts.begin();
    if (own == hosts.end()) {
        // Tells apart a service whose hosts all belong to others (403) from one with no host at
        // all (404).
        if (m_devices.anyHost()) refuse(403, kDifferentAccount);
        refuse(404, "There is no Host installation to recover.");
    }
    Transaction transaction(m_db);
    // The existing device gets a further credential, so the host keeps its id, and with it the
    // sessions recorded under that id.
    std::string credential = m_credentials.issueForDevice(own->id, now);
    transaction.commit();
    return {own->id, std::move(credential)};
}

protocol::HostTransferResponse ControlPlaneService::hostTransfer(const AccountIdentity &account, const Uuid &hostId,
                                                                 const Credential &credential) {
    // Only reports: "pending" means the host still belongs to the other account named in the
    // answer, and stays so until transferHost is called.
    const Device host = hostFor(hostId, credential);
    return {host.ownerId == account.userId ? "current" : "pending", host.ownerId};
}

protocol::HostTransferResponse ControlPlaneService::transferHost(const AccountIdentity &account, const Uuid &hostId,
                                                                 const Credential &credential) {
    const Device host = hostFor(hostId, credential);
    // Makes a repeated transfer harmless: the owner's second call writes nothing and ends no
    // sessions.
    if (host.ownerId == account.userId) return {"current", host.ownerId};
    // The new owner and the end of the old sessions take effect together, so the previous
    // account's controllers do not keep a session on a host that has already changed hands.
    Transaction transaction(m_db);
    m_devices.setOwner(host.id, account.userId);
    // The previous account's controllers lose their sessions with the host.
    m_sessions.endOpenForHost(host.id, m_clock.nowMs());
    transaction.commit();
    // host is the copy read before setOwner, so the answer names the previous owner, not the new
    // one.
    return {"transferred", host.ownerId};
}

bool ControlPlaneService::isBusy(const Device &host, std::int64_t nowMs) {
    // A session still waiting to be claimed counts as well, so a host is busy from the moment one
    // is requested.
    return !m_sessions.openForHost(host.id, nowMs).empty();
}

protocol::SessionConnection ControlPlaneService::requestSession(const AccountIdentity &account,
                                                                const Credential &credential,
                                                                const protocol::SessionRequest &request,
                                                                protocol::RequestRoute route) {
    const Device client = deviceOf(credential);
    if (client.kind != DeviceKind::Client) refuse(403, "Only an enrolled controller can request a session.");
    requireOwner(client, account);
    const auto host = m_devices.find(request.hostDeviceId);
    // An id that belongs to a controller is answered like an unknown one.
    if (!host || host->kind != DeviceKind::Host) refuse(404, "This Mac is not enrolled here.");
    if (host->ownerId != account.userId) refuse(403, "This Mac belongs to a different account.");
    const auto now = m_clock.nowMs();
    if (!m_presence.isOnline(*host, now)) refuse(409, "This Mac is offline.");
    const auto open = m_sessions.openForHost(host->id, now);
    // Only another controller's session blocks the request. If controller A has an open session, A
    // may ask again and B gets 409.
    if (std::any_of(open.begin(), open.end(), [&](const SessionRecord &s) { return s.clientId != client.id; })) {
        refuse(409, "This Mac is busy with another device.");
    }

    // Ending the old session, adding the new one and issuing its credential succeed or fail
    // together, so a failed request does not cost the controller the session it had.
    Transaction transaction(m_db);
    // A controller that asks again (it reconnects) replaces its own earlier session.
    for (const auto &s : open) m_sessions.setState(s.id, SessionState::Ended, now);
    const SessionRecord session = m_sessions.insert(host->id, client.id, client.displayName, route, now);
    std::string sessionCredential = m_credentials.issueForSession(session.id, now);
    transaction.commit();
    // The controller's media token carries no right to publish. The "client-" prefix keeps its
    // identity apart from the host's "host-" one in the same room. The route is left empty here;
    // the host gets it from its status poll.
    return {session.id, m_settings.liveKitURL, mediaToken("client-" + client.id.toLowerString(), session, false),
            client.id, client.displayName, std::move(sessionCredential), std::nullopt};
}

// Does not compare the host's owner with the account, because here the two are expected to differ.
// The caller must have verified the pairing grant for this host beforehand; nothing in this method
// would notice if it had not.
protocol::SessionConnection ControlPlaneService::requestPairedSession(const AccountIdentity &account,
                                                                      const protocol::SessionRequest &request,
                                                                      protocol::RequestRoute route) {
    const auto host = m_devices.find(request.hostDeviceId);
    if (!host || host->kind != DeviceKind::Host) refuse(404, "This Mac is not enrolled here.");
    const auto now = m_clock.nowMs();
    if (!m_presence.isOnline(*host, now)) refuse(409, "This Mac is offline.");
    // Unlike in requestSession, any open session refuses the request. The controller gets a new
    // device id on every call, so an earlier session of its own cannot be recognised and replaced.
    if (!m_sessions.openForHost(host->id, now).empty()) refuse(409, "This Mac is busy with another device.");

    Transaction transaction(m_db);
    // Each granted request adds a client device. No installation credential is issued for it, so
    // the session credential below is the only one this controller receives here.
    const Device client = m_devices.insert(DeviceKind::Client, account.userId, "Paired Mac", now);
    const SessionRecord session = m_sessions.insert(host->id, client.id, client.displayName, route, now);
    std::string sessionCredential = m_credentials.issueForSession(session.id, now);
    transaction.commit();
    return {session.id, m_settings.liveKitURL, mediaToken("client-" + client.id.toLowerString(), session, false),
            client.id, client.displayName, std::move(sessionCredential), std::nullopt};
}

protocol::HostStatusResponse ControlPlaneService::hostStatus(const AccountIdentity &account, const Uuid &hostId,
                                                             const Credential &credential, bool claimPendingSession) {
    const Device host = ownHost(account, hostId, credential);
    const auto now = m_clock.nowMs();
    // Must run before the sessions are read: it records this poll and also tells whether the host
    // had been offline until now, which decides if the stored sessions still count.
    const auto touch = m_presence.touch(host, now);
    // Sessions from before the host went away are over: it cannot be serving them.
    const auto open = touch.wasOffline ? std::vector<SessionRecord>{} : m_sessions.openForHost(host.id, now);
    std::optional<SessionRecord> pending;
    // Takes the first pending session in the store's order and copies it, so the reply below can
    // still use it after the claim is written.
    for (const auto &s : open) {
        if (s.state == SessionState::Pending) {
            pending = s;
            break;
        }
    }
    // Without a claim the session stays pending, and the next poll finds it again.
    const bool claim = claimPendingSession && pending;

    // A poll that changes nothing worth storing opens no transaction, which spares the database
    // the host's steady polling.
    if (touch.persist || touch.wasOffline || claim) {
        Transaction transaction(m_db);
        // This and the claim below cannot both happen in one poll: for a host that was offline,
        // open was left empty, so there is no pending session to claim.
        if (touch.wasOffline) m_sessions.endOpenForHost(host.id, now);
        if (claim) m_sessions.setState(pending->id, SessionState::Claimed, now);
        // The last argument is false for a poll and true in hostSignedOut, so the first poll after
        // a sign-out clears that mark.
        if (touch.persist || touch.wasOffline) m_devices.setPresence(host.id, now, false);
        transaction.commit();
    }

    protocol::HostStatusResponse response;
    std::vector<Uuid> authorized;
    // Holds every open session, the pending one included even if unclaimed. For a host coming back
    // from offline the list is set but empty, not left out.
    for (const auto &s : open) authorized.push_back(s.id);
    response.authorizedSessionIds = std::move(authorized);
    if (pending) {
        // The host's token may publish, the controller's may not. The session credential is left
        // empty because it belongs to the controller alone. After a claim, later polls no longer
        // find this session pending, so these details come with the claiming reply and not again.
        response.pendingSession = protocol::SessionConnection{
            pending->id, m_settings.liveKitURL, mediaToken("host-" + host.id.toLowerString(), *pending, true),
            pending->clientId, pending->clientDisplayName, std::nullopt, pending->route};
    }
    return response;
}

protocol::Json ControlPlaneService::connectionHistory(const AccountIdentity &account, const Uuid &hostId,
                                                      const Credential &credential, std::int64_t cursor) {
    const Device host = ownHost(account, hostId, credential);
    // Asks for one row more than a page, to learn whether another page follows without a second
    // query. With a page size of 100, 101 rows mean there is more, while exactly 100 mean this is
    // the last page.
    auto entries = m_sessions.history(host.id, cursor, m_settings.historyPageSize + 1);
    std::optional<std::int64_t> nextCursor;
    if (entries.size() > static_cast<std::size_t>(m_settings.historyPageSize)) {
        entries.resize(static_cast<std::size_t>(m_settings.historyPageSize));
        // Read after the extra row is cut off, so it is the cursor of the last entry shown and the
        // dropped row can open the next page. This needs a page size of at least 1, as back()
        // requires an entry.
        nextCursor = entries.back().cursor;
    }
    protocol::Json sessions = protocol::Json::array();
    for (const auto &s : entries) {
        sessions.push_back(protocol::ObjectWriter()
                               .add("cursor", s.cursor)
                               .add("sessionId", s.id)
                               .add("deviceId", s.clientId)
                               .add("displayName", s.clientDisplayName)
                               .add("createdAtMs", s.createdAtMs)
                               .take());
    }
    protocol::Json page = protocol::Json::object();
    page["sessions"] = std::move(sessions);
    // Left out on the last page, which is how the client knows to stop.
    if (nextCursor) page["nextCursor"] = *nextCursor;
    return page;
}

protocol::LiveKitRouteResponse ControlPlaneService::updateLiveKitRoute(const AccountIdentity &account,
                                                                       const Credential &credential,
                                                                       const protocol::LiveKitRouteRequest &request) {
    // The host id comes from the request body, so it is matched against the credential; a host can
    // set only its own route.
    const Device host = ownHost(account, request.hostDeviceId, credential);
    if (!isIPv4(request.publicIPv4) || !isIPv4(request.privateIPv4)) {
        refuse(400, "The route's addresses must be IPv4 addresses.");
    }
    Transaction transaction(m_db);
    // Keeps one row per host: the first report inserts it, later ones overwrite addresses and
    // time. ON CONFLICT relies on host_id being unique in the table.
    m_db.prepare("INSERT INTO media_routes (host_id, public_ipv4, private_ipv4, updated_at_ms) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(host_id) DO UPDATE SET public_ipv4 = excluded.public_ipv4, "
                 "private_ipv4 = excluded.private_ipv4, updated_at_ms = excluded.updated_at_ms")
        .bind(1, host.id.toString())
        .bind(2, request.publicIPv4)
        .bind(3, request.privateIPv4)
        .bind(4, m_clock.nowMs())
        .run();
    transaction.commit();
    // The agent, not this service, runs the media server, so nothing is restarted here.
    return {false};
}

protocol::OnlineHostsResponse ControlPlaneService::onlineHosts(const AccountIdentity &account,
                                                               const Credential &credential) {
    // The credential may be absent, but one that is present must belong to a device of this
    // account; a bad one is refused, not ignored.
    if (credential) requireOwner(deviceOf(credential), account);
    const auto now = m_clock.nowMs();
    protocol::OnlineHostsResponse response;
    for (const auto &host : m_devices.hostsOf(account.userId)) {
        // Must come before the entry is built, which dereferences lastSeen without a test and so
        // relies on an online host having one.
        if (!m_presence.isOnline(host, now)) continue;
        response.hosts.push_back({host.id, host.displayName,
                                  protocol::ServiceDate::fromUnixMilliseconds(*m_presence.lastSeen(host)), std::nullopt,
                                  isBusy(host, now)});
    }
    return response;
}

// Accepts any host of the account, since the call names no host id to compare with. A controller
// is refused even under the right account.
void ControlPlaneService::authorizeHostCall(const AccountIdentity &account, const Credential &credential) {
    const Device device = deviceOf(credential);
    if (device.kind != DeviceKind::Host) refuse(403, kNotThisMac);
    requireOwner(device, account);
}

protocol::SessionEndResponse ControlPlaneService::endSession(const AccountIdentity &account, const Uuid &sessionId,
                                                             const Credential &credential) {
    return endSessionAs(&account, sessionId, credential);
}

protocol::SessionEndResponse ControlPlaneService::endSessionWithItsCredential(const Uuid &sessionId,
                                                                              const Credential &credential) {
    // The null account makes endSessionAs insist on a session credential and skip the owner check.
    return endSessionAs(nullptr, sessionId, credential);
}

protocol::SessionEndResponse ControlPlaneService::endSessionAs(const AccountIdentity *account, const Uuid &sessionId,
                                                               const Credential &credential) {
    // Without an account token only the session's own credential ends it: it was handed to the
    // session's controller alone, and a paired Mac's controller has no token for this Mac.
    const char *const kTokenRequired = "An account token is required.";
    if (!credential) refuse(401, account ? "An installation credential is required." : kTokenRequired);
    const auto now = m_clock.nowMs();
    const auto session = m_sessions.find(sessionId, now);
    const auto subject = m_credentials.resolve(*credential);
    // Comes before the check for an unknown session, so a caller with neither token nor session
    // credential gets 401 whether or not the session exists.
    if (!account && (!subject || subject->kind != CredentialSubject::Kind::Session)) refuse(401, kTokenRequired);
    if (!subject) refuse(401, "This installation is not known here.");
    if (!session) refuse(404, "This session is not known here.");

    // The session's own credential, its controller's or its host's installation may end it,
    // each only under the token of an account that owns one of the two devices.
    std::vector<Uuid> owners;
    if (subject->kind == CredentialSubject::Kind::Session) {
        if (subject->id != session->id) refuse(403, "This credential may not end this session.");
        // Either device's owner will do. In a paired session the two accounts differ, and both may
        // end it with this credential.
        owners = {session->clientId, session->hostId};
    } else {
        if (subject->id != session->clientId && subject->id != session->hostId) {
            refuse(403, "This credential may not end this session.");
        }
        // With an installation's credential only that device's owner counts: in a paired session,
        // the host's credential under the controller's account is refused.
        owners = {subject->id};
    }
    // Without an account the credential has already been matched to this very session above, so
    // there is no owner left to check. A device that is no longer found counts as not owned.
    const bool owned = !account || std::any_of(owners.begin(), owners.end(), [&](const Uuid &id) {
        const auto device = m_devices.find(id);
        return device && device->ownerId == account->userId;
    });
    if (!owned) refuse(403, kDifferentAccount);
    // Checked last, so only a caller entitled to end the session learns that it is over. A second
    // call gets 409 and does not write the ended state again.
    if (session->state == SessionState::Ended) refuse(409, "This session has already ended.");

    Transaction transaction(m_db);
    m_sessions.setState(session->id, SessionState::Ended, now);
    transaction.commit();
    return {session->id, "ended"};
}

void ControlPlaneService::hostSignedOut(const Uuid &hostId, const Credential &credential) {
    const Device host = hostFor(hostId, credential);
    const auto now = m_clock.nowMs();
    Transaction transaction(m_db);
    m_sessions.endOpenForHost(host.id, now);
    m_devices.setPresence(host.id, now, true);
    transaction.commit();
    // Follows the commit, so if the transaction fails the host also stays present in memory and
    // the two do not disagree.
    m_presence.signOut(host.id);
}

}  // namespace tolvan::controlplane
