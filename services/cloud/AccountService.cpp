/*
 * Serves the account side of remote access over HTTP: which Macs an account has, how Macs pair by
 * code, and the short-lived grants with which one reaches another. Two subtrees lead here, a JSON
 * API and a small imitation of Firestore documents, and both identify the caller by a bearer token
 * before anything else. Calls made for one Mac must also present that Mac's installation
 * credential. The state lives in one SQLite database, apart from the signing keys and the count of
 * wrong pair codes.
 */
#include "AccountService.h"

#include "SqliteDatabase.h"

#include "httpd/HttpRoutes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using Reply = AccountService::Reply;

// Grants are signed by the same m_identityKeys that checks sign-in tokens, so the audience is what
// tells the two apart: authorise asks for the audience from the settings.
constexpr char kGrantAudience[] = "tolvan-remote-pair-grant";
constexpr qint64 kGrantLifetime = 300;  // seconds
const char *const kBadCredential = "This Mac's installation credential is not valid.";

// Pair codes are guessed at most a few times a minute by one account, by one client's address or
// by all together; the overall lock holds back only accounts that have guessed wrong themselves.
constexpr httpd::FailureThrottle::Limits kPairCodeLimits{{5, 1'000, 15 * 60'000, 60 * 60'000},
                                                         {{20, 1'000, 15 * 60'000, 60 * 60'000}},
                                                         {50, 1'000, 60'000, 10 * 60'000},
                                                         httpd::FailureThrottle::OverallLock::RefusesFailedCallers};

// The common shape of a refusal: a status and {"reason": ...}. Some Firestore answers in
// handleDocument use an "error" object instead.
Reply refuse(int status, std::string reason) { return {status, {{"reason", std::move(reason)}}}; }

Reply tooManyAttempts(std::int64_t waitMs) {
    auto reply = refuse(429, "Too many failed attempts. Try again later.");
    // Rounds up to whole seconds: 1 ms gives 1, 1000 ms give 1 and 1001 ms give 2. Rounding down
    // would turn a wait under a second into 0, and the Retry-After header would be left out.
    reply.retryAfterSeconds = (waitMs + 999) / 1000;
    return reply;
}

// Credentials are stored and compared in this form only, as 64 hex digits. Another hash or another
// letter case here would stop the rows already stored from matching.
std::string digest(const std::string &text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// A lower-case UUID string, or none.
std::optional<std::string> uuidText(const QString &text) {
    // QUuid also reads other spellings, such as one in braces; the length of 36 admits just the
    // plain form with hyphens. Writing the parsed value back gives lower case, so "ABCD..." and
    // "abcd..." name the same row in SQLite's case-sensitive comparison. The null UUID is refused.
    const QUuid uuid(text);
    if (uuid.isNull() || text.size() != 36) return std::nullopt;
    return uuid.toString(QUuid::WithoutBraces).toStdString();
}
std::optional<std::string> uuidText(const std::string &text) { return uuidText(QString::fromStdString(text)); }

// A missing member and one of another type both come back empty, so callers have a single case to
// refuse and never get a type error from the JSON library.
std::string stringMember(const Json &body, const char *key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The alphabet has 24 letters and 8 digits, which is the 32 passed to bounded; the two must change
// together. Eight characters give 32^8 = 2^40 codes. The numbers come from the system's secure
// generator, since knowing a code is enough to ask for a pairing.
std::string randomCode() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
    std::string code;
    for (int i = 0; i < 8; ++i) code += kAlphabet[QRandomGenerator::system()->bounded(32)];
    return code;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// The folder must exist before SQLite can create its file there, and its permissions are narrowed
// to the owner before the database is opened, so the file is created inside a folder that is
// already closed to others.
AccountService::AccountService(const QString &dataDir, IdentitySettings settings)
    : m_settings(std::move(settings)), m_identityKeys(dataDir), m_pairCodeAttempts(kPairCodeLimits) {
    if (!QDir().mkpath(dataDir + "/account")) throw std::runtime_error("cannot make the account folder");
    QFile::setPermissions(dataDir + "/account", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_db = std::make_unique<SqliteDatabase>((dataDir + "/account/account.sqlite").toStdString(), "account database");
    // These run at each start and leave existing tables as they are, so a changed column here does
    // not reach a database that already has the table. Hosts and credentials are keyed by account
    // and Mac together, because one Mac can be known to several accounts. The uniqueness of a
    // pairing covers one direction only; hostCall looks for the opposite one itself.
    for (const char *schema : {
             "CREATE TABLE IF NOT EXISTS hosts(uid TEXT, host_id TEXT, endpoint TEXT, display_name TEXT, "
             "PRIMARY KEY(uid, host_id))",
             "CREATE TABLE IF NOT EXISTS host_credentials(uid TEXT, host_id TEXT, credential_hash TEXT, "
             "PRIMARY KEY(uid, host_id))",
             "CREATE TABLE IF NOT EXISTS profiles(uid TEXT PRIMARY KEY, email TEXT, synced_at INTEGER)",
             "CREATE TABLE IF NOT EXISTS pair_codes(uid TEXT, host_id TEXT, code TEXT UNIQUE, "
             "PRIMARY KEY(uid, host_id))",
             "CREATE TABLE IF NOT EXISTS pairings(id TEXT PRIMARY KEY, from_uid TEXT, from_host TEXT, "
             "to_uid TEXT, to_host TEXT, state TEXT, UNIQUE(from_host, to_host))",
             "CREATE TABLE IF NOT EXISTS connections(uid TEXT, host_id TEXT, session_id TEXT, device_id TEXT, "
             "kind TEXT, display_name TEXT, created_at_ms INTEGER, PRIMARY KEY(uid, host_id, session_id))",
             "CREATE TABLE IF NOT EXISTS legacy_primary(project TEXT, uid TEXT, host_id TEXT, "
             "PRIMARY KEY(project, uid))",
         })
        m_db->run(schema);
}

// Defined here, where SqliteDatabase is a complete type, as std::unique_ptr needs in order to
// delete it.
AccountService::~AccountService() = default;

void AccountService::addRoutes(httpd::HttpRoutes &routes) {
    // Builds the handler for one subtree; `document` chooses between the two dispatchers. The
    // handler keeps a view of the prefix and a pointer to this service, so the prefix must be a
    // literal or live as long, and the service must outlive the routes.
    const auto respond = [this](std::string_view prefix, bool document) {
        return [this, prefix, document](const httpd::HttpRequest &request) {
            // The segments after the prefix, each decoded on its own, empty ones left out.
            QStringList path;
            // Splitting comes before decoding so that an encoded slash stays inside its segment:
            // "a%2Fb" is one segment "a/b", not two. Leaving out empty segments makes a trailing
            // slash harmless.
            for (const auto &segment : QString::fromStdString(request.path.substr(prefix.size())).split('/')) {
                if (!segment.isEmpty()) path.push_back(QUrl::fromPercentEncoding(segment.toUtf8()));
            }
            const auto method = QByteArray::fromStdString(request.method);
            Reply reply;
            // The text of a std::runtime_error goes to the log, and the client gets a general
            // message that gives away nothing of the database.
            try {
                reply = document ? handleDocument(method, path, request) : handle(method, path, request);
            } catch (const std::runtime_error &e) {
                qWarning("account: %s", e.what());
                reply = refuse(500, "The account service could not complete this request.");
            }
            httpd::HttpResponse response{reply.status, {{"Content-Type", "application/json"}}, reply.body.dump()};
            // Only tooManyAttempts sets this, so the header accompanies the 429 answers.
            if (reply.retryAfterSeconds > 0)
                response.headers.emplace_back("Retry-After", std::to_string(reply.retryAfterSeconds));
            return response;
        };
    };
    routes.addSubtree("/tolvanRemoteAccess/", respond("/tolvanRemoteAccess/", false));
    routes.addSubtree("/firestore/", respond("/firestore/", true));
}

// Gives the caller, or none with `refusal` filled in; the callers return that refusal as it
// stands. 401 means that a new sign-in can help, 403 that the account itself has to be verified
// first.
std::optional<AccountService::Caller> AccountService::authorise(const httpd::HttpRequest &request, Reply &refusal) const {
    const auto header = QByteArray::fromStdString(request.header("authorization").value_or(""));
    if (!header.startsWith("Bearer ")) {
        refusal = refuse(401, "Sign in to use the account service.");
        return std::nullopt;
    }
    // "Bearer " is 7 characters long; the rest is the token. The signature is checked first, and
    // the claims are looked at only if it holds.
    const auto claims = m_identityKeys.verify(header.mid(7).trimmed());
    if (!claims || claims->value("iss", "") != m_settings.issuer.toStdString() ||
        claims->value("aud", "") != m_settings.audience.toStdString() || !(*claims)["exp"].is_number_integer() ||
        !claims->contains("sub") || !(*claims)["sub"].is_string() || (*claims)["sub"].get<std::string>().empty()) {
        refusal = refuse(401, "The identity token is not valid.");
        return std::nullopt;
    }
    // The token is already refused in the second that exp names, and no allowance is made for
    // clocks that differ.
    if ((*claims)["exp"].get<qint64>() <= QDateTime::currentSecsSinceEpoch()) {
        refusal = refuse(401, "The identity token has expired.");
        return std::nullopt;
    }
    // A token without this claim counts as unverified.
    if (claims->value("email_verified", false) != true) {
        refusal = refuse(403, "Verify your email address first.");
        return std::nullopt;
    }
    return Caller{(*claims)["sub"].get<std::string>(), claims->value("email", "")};
}

// The caller is identified before the path is looked at, so an unknown path without a valid token
// answers 401, not 404. The paths are matched by length and segment, and whatever matches none
// falls through to the 404 at the end.
AccountService::Reply AccountService::handle(const QByteArray &method, const QStringList &p,
                                             const httpd::HttpRequest &request) {
    Reply refusal;
    const auto caller = authorise(request, refusal);
    if (!caller) return refusal;
    // An empty body stands for an empty object, so calls that need no members can leave it out.
    // Parsing runs without exceptions: malformed text yields a discarded value, which is not an
    // object and is refused along with lists and plain values.
    Json body = Json::object();
    if (!request.body.empty()) {
        body = Json::parse(request.body, nullptr, false);
        if (!body.is_object()) return refuse(400, "The request body is not a JSON object.");
    }
    if (p.size() < 2 || p[0] != "v1") return refuse(404, "There is no such account-service path.");
    if (p.size() == 2 && p[1] == "me" && method == "DELETE") return deleteAccount(*caller);
    if (p.size() == 4 && p[1] == "me" && p[2] == "profile" && p[3] == "sync" && method == "POST")
        return syncProfile(*caller);
    if (p.size() == 3 && p[1] == "me" && p[2] == "hosts" && method == "GET") return listHosts(*caller);
    if (p.size() >= 4 && p[1] == "me" && p[2] == "hosts") {
        // The id is brought to its one spelling here, and the methods below use it in their
        // queries without checking it again.
        const auto hostId = uuidText(p[3]);
        if (!hostId) return refuse(400, "The host device id is not a UUID.");
        if (p.size() == 4 && method == "PATCH") return publishHost(*caller, *hostId, body);
        if (p.size() > 4) return hostCall(*caller, *hostId, method, p.mid(4), body, request);
    }
    if (p.size() == 4 && p[1] == "hosts" && p[2] == "previous-owner" && p[3] == "user" && method == "POST")
        return previousOwner(*caller, body, false);
    if (p.size() == 3 && p[1] == "hosts" && p[2] == "release-previous" && method == "POST")
        return previousOwner(*caller, body, true);
    return refuse(404, "There is no such account-service path.");
}

// Decides whether the credential belongs to this Mac in the caller's account, and may store it in
// doing so. A credential the account already holds settles the matter alone: another one is
// refused and does not replace it. Otherwise the Mac is new to the account, and the credential is
// recorded if no account knows the Mac or if one of them holds the same credential.
bool AccountService::checkHost(const std::string &uid, const std::string &hostId, const std::string &credential) {
    if (credential.empty()) return false;
    const auto hash = digest(credential);
    const auto own = m_db->query("SELECT credential_hash FROM host_credentials WHERE uid = ? AND host_id = ?", {uid, hostId});
    if (!own.empty()) return SqliteDatabase::text(own[0], 0) == hash;
    // A Mac another account knows is this caller's only with the credential that account holds.
    const auto others = m_db->query("SELECT credential_hash FROM host_credentials WHERE host_id = ?", {hostId});
    if (!others.empty() &&
        std::none_of(others.begin(), others.end(), [&](const SqliteDatabase::Row &row) { return SqliteDatabase::text(row, 0) == hash; }))
        return false;
    // From now on this pair of account and Mac answers to this credential only, through the first
    // query above.
    m_db->run("INSERT INTO host_credentials(uid, host_id, credential_hash) VALUES(?, ?, ?)", {uid, hostId, hash});
    return true;
}

// Finds the other accounts that hold this very credential for the Mac. Unlike checkHost it stores
// nothing. The order by uid keeps the answer stable when there are several owners.
std::vector<std::string> AccountService::previousOwners(const std::string &uid, const std::string &hostId,
                                                        const std::string &credential) {
    std::vector<std::string> owners;
    if (credential.empty()) return owners;
    for (const auto &row : m_db->query("SELECT uid FROM host_credentials WHERE host_id = ? AND uid <> ? AND "
                                       "credential_hash = ? ORDER BY uid",
                                       {hostId, uid, digest(credential)}))
        owners.push_back(SqliteDatabase::text(row, 0));
    return owners;
}

AccountService::Reply AccountService::listHosts(const Caller &caller) {
    Json documents = Json::array();
    for (const auto &row : m_db->query("SELECT host_id, endpoint, display_name FROM hosts WHERE uid = ? ORDER BY host_id",
                                       {caller.uid})) {
        const auto &hostId = SqliteDatabase::text(row, 0);
        // Shaped like Firestore's REST documents, where each value is wrapped in an object naming
        // its type and integers are written as strings.
        documents.push_back({{"name", "users/" + caller.uid + "/hosts/" + hostId},
                             {"fields",
                              {{"endpoint", {{"stringValue", SqliteDatabase::text(row, 1)}}},
                               {"hostDeviceId", {{"stringValue", hostId}}},
                               {"displayName", {{"stringValue", SqliteDatabase::text(row, 2)}}},
                               {"schemaVersion", {{"integerValue", "2"}}}}}});
    }
    return {200, {{"documents", documents}}};
}

AccountService::Reply AccountService::publishHost(const Caller &caller, const std::string &hostId, const Json &body) {
    const auto fields = body.find("fields");
    if (fields == body.end() || !fields->is_object()) return refuse(400, "The document has no fields.");
    // Unwraps a Firestore string value. A missing field comes back empty, which the checks below
    // refuse for the endpoint and the host id but not for the display name.
    const auto field = [&](const char *name) {
        const auto f = fields->find(name);
        return f != fields->end() && f->is_object() ? stringMember(*f, "stringValue") : std::string();
    };
    const auto endpoint = field("endpoint");
    const QUrl url(QString::fromStdString(endpoint), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty())
        return refuse(400, "The endpoint must be an https URL with a host.");
    // A field that is missing or not a UUID gives no value, which equals no host id, so it is
    // refused as well. Comparing the normalised text lets the document spell the id in upper case.
    if (uuidText(field("hostDeviceId")) != hostId) return refuse(400, "The document names another host.");
    // The first publication inserts the row and later ones replace its endpoint and name, so a Mac
    // can simply publish again when its address changes.
    m_db->run("INSERT INTO hosts(uid, host_id, endpoint, display_name) VALUES(?, ?, ?, ?) "
              "ON CONFLICT(uid, host_id) DO UPDATE SET endpoint = excluded.endpoint, display_name = excluded.display_name",
              {caller.uid, hostId, endpoint, field("displayName")});
    return {200, body};
}

// Answers the same when there is nothing to delete, so a repeated request succeeds too. A Mac's
// rows under other accounts are kept.
AccountService::Reply AccountService::deleteAccount(const Caller &caller) {
    for (const char *sql : {"DELETE FROM hosts WHERE uid = ?", "DELETE FROM host_credentials WHERE uid = ?",
                            "DELETE FROM profiles WHERE uid = ?", "DELETE FROM pair_codes WHERE uid = ?",
                            "DELETE FROM connections WHERE uid = ?", "DELETE FROM legacy_primary WHERE uid = ?"})
        m_db->run(sql, {caller.uid});
    // A pairing is one row shared by both sides, so it goes whichever side the account was on, and
    // the other Mac no longer sees it either.
    m_db->run("DELETE FROM pairings WHERE from_uid = ? OR to_uid = ?", {caller.uid, caller.uid});
    return {200, {{"status", "completed"}}};  // the one answer the application takes as a deletion
}

// The address comes from the verified token, not from the request, so a caller cannot store
// someone else's.
AccountService::Reply AccountService::syncProfile(const Caller &caller) {
    m_db->run("INSERT INTO profiles(uid, email, synced_at) VALUES(?, ?, ?) "
              "ON CONFLICT(uid) DO UPDATE SET email = excluded.email, synced_at = excluded.synced_at",
              {caller.uid, caller.email, std::int64_t(nowMs())});
    return {200, {{"status", "synced"}}};
}

// Handles the calls made on behalf of one Mac; `t` holds the segments after its id. The credential
// is checked before any branch, so even an unknown path answers 403 without a valid one. The order
// of the branches matters, because the one for a pairing's id would otherwise take named paths for
// ids.
AccountService::Reply AccountService::hostCall(const Caller &caller, const std::string &hostId, const QByteArray &method,
                                               const QStringList &t, const Json &body, const httpd::HttpRequest &request) {
    const bool snapshot = t.size() == 1 && t[0] == "pairing" && method == "GET";
    // The snapshot is a GET, so its credential comes in a header; the other calls carry it in
    // their JSON body.
    const auto credential = snapshot ? request.header("x-host-credential").value_or("") : stringMember(body, "hostCredential");
    if (!checkHost(caller.uid, hostId, credential)) return refuse(403, kBadCredential);

    if (snapshot) {
        Json macs = Json::array();
        // Shows each pairing from this Mac's side: the CASE expressions pick the opposite Mac and
        // its account. A waiting pairing is stored as 'incoming', the view of the Mac that was
        // asked. If A asked B, A sees 'outgoing' and B sees 'incoming'; once accepted, both see
        // 'accepted'.
        const auto rows = m_db->query(
            "SELECT p.id, CASE WHEN p.from_host = ?1 THEN p.to_host ELSE p.from_host END, "
            "CASE WHEN p.from_host = ?1 THEN p.to_uid ELSE p.from_uid END, "
            "CASE WHEN p.state = 'accepted' THEN 'accepted' WHEN p.from_host = ?1 THEN 'outgoing' ELSE 'incoming' END "
            "FROM pairings p WHERE (p.from_host = ?1 AND p.from_uid = ?2) OR (p.to_host = ?1 AND p.to_uid = ?2) ORDER BY p.id",
            {hostId, caller.uid});
        for (const auto &row : rows) {
            const auto &other = SqliteDatabase::text(row, 1);
            const auto &peer = SqliteDatabase::text(row, 2);
            // The other Mac may not have been published, or not any more; the pairing is still
            // listed, under the name "Mac".
            const auto host = m_db->query("SELECT endpoint, display_name FROM hosts WHERE uid = ? AND host_id = ?", {peer, other});
            Json record{{"id", SqliteDatabase::text(row, 0)}, {"hostDeviceId", other},
                        {"displayName", host.empty() ? std::string("Mac") : SqliteDatabase::text(host[0], 1)},
                        {"peerUid", peer}, {"state", SqliteDatabase::text(row, 3)}};
            // The address is given out only once the pairing is accepted; until then each side
            // sees just the other's name and ids.
            if (!host.empty() && SqliteDatabase::text(row, 3) == "accepted") record["endpoint"] = SqliteDatabase::text(host[0], 0);
            macs.push_back(record);
        }
        const auto code = m_db->query("SELECT code FROM pair_codes WHERE uid = ? AND host_id = ?", {caller.uid, hostId});
        // The code is null until this Mac has registered one.
        return {200, {{"pairCode", code.empty() ? Json() : Json(SqliteDatabase::text(code[0], 0))}, {"pairedMacs", macs}}};
    }
    if (t.size() == 2 && t[0] == "pairing" && t[1] == "register" && method == "POST") {
        // A retried registration gets the same code.
        auto code = m_db->query("SELECT code FROM pair_codes WHERE uid = ? AND host_id = ?", {caller.uid, hostId});
        if (!code.empty()) return {200, {{"pairCode", SqliteDatabase::text(code[0], 0)}}};
        const auto fresh = randomCode();
        m_db->run("INSERT INTO pair_codes(uid, host_id, code) VALUES(?, ?, ?)", {caller.uid, hostId, fresh});
        return {200, {{"pairCode", fresh}}};
    }
    if (t.size() == 2 && t[0] == "pairing" && t[1] == "request" && method == "POST") {
        const auto source = request.sourceAddress(m_settings.trustedProxies);
        // The wait is checked before the code is looked up, so a caller who is held back learns
        // nothing even from a right guess.
        if (const auto wait = m_pairCodeAttempts.waitMs(caller.uid, source, nowMs()); wait > 0)
            return tooManyAttempts(wait);
        const auto target = m_db->query("SELECT uid, host_id FROM pair_codes WHERE code = ?", {stringMember(body, "code")});
        if (target.empty()) {
            // Only a code that matches no Mac counts as a failed guess. One that matches is
            // reported as a success below, even when the request is then refused because the Mac
            // entered its own code.
            m_pairCodeAttempts.failed(caller.uid, source, nowMs());
            return refuse(404, "No Mac shows this pair code.");
        }
        m_pairCodeAttempts.succeeded(caller.uid);
        const auto &toUid = SqliteDatabase::text(target[0], 0);
        const auto &toHost = SqliteDatabase::text(target[0], 1);
        if (toHost == hostId) return refuse(400, "A Mac cannot pair with itself.");
        // Looks in both directions, so two Macs that ask each other share one pairing instead of
        // getting two. A retried request gets the id it had before, and the state of the pairing
        // is left alone.
        const auto existing = m_db->query(
            "SELECT id FROM pairings WHERE (from_host = ?1 AND to_host = ?2) OR (from_host = ?2 AND to_host = ?1)", {hostId, toHost});
        if (!existing.empty()) return {200, {{"id", SqliteDatabase::text(existing[0], 0)}}};
        const auto id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        m_db->run("INSERT INTO pairings(id, from_uid, from_host, to_uid, to_host, state) VALUES(?, ?, ?, ?, ?, 'incoming')",
                  {id, caller.uid, hostId, toUid, toHost});
        return {200, {{"id", id}}};
    }
    // "grant" is left to the branch below. A "register" or "request" sent with another method than
    // POST does land here and is refused, since neither word is a UUID.
    if (t.size() >= 2 && t.size() <= 3 && t[0] == "pairing" && t[1] != "grant") {
        const auto pairingId = uuidText(t[1]);
        if (!pairingId) return refuse(400, "The pairing id is not a UUID.");
        const bool accept = t.size() == 3 && t[2] == "accept" && method == "POST";
        const bool remove = t.size() == 2 && method == "DELETE";
        if (!accept && !remove) return refuse(404, "There is no such account-service path.");
        // The caller must be one of the two sides, with both account and Mac matching. A pairing
        // between others gets the same 404 as one that does not exist, so ids cannot be probed.
        const auto rows = m_db->query(
            "SELECT from_host, to_host FROM pairings WHERE id = ? AND "
            "((from_uid = ?2 AND from_host = ?3) OR (to_uid = ?2 AND to_host = ?3))",
            {*pairingId, caller.uid, hostId});
        if (rows.empty()) return refuse(404, "There is no such pairing for this Mac.");
        // Either side may remove a pairing in any state, so this one call withdraws a request,
        // declines it or ends an accepted pairing.
        if (remove) {
            m_db->run("DELETE FROM pairings WHERE id = ?", {*pairingId});
            return {200, {{"status", "removed"}}};
        }
        // Column 1 is the Mac that was asked. Without this check the Mac that sent the request
        // could accept it itself. Accepting twice changes nothing.
        if (SqliteDatabase::text(rows[0], 1) != hostId) return refuse(403, "Only the Mac that was asked can accept a pairing.");
        m_db->run("UPDATE pairings SET state = 'accepted' WHERE id = ?", {*pairingId});
        return {200, {{"status", "accepted"}}};
    }
    if (t.size() == 2 && t[0] == "pairing" && t[1] == "grant" && method == "POST") {
        const auto target = uuidText(stringMember(body, "targetHostId"));
        if (!target) return refuse(400, "targetHostId is not a UUID.");
        // It does not matter who asked whom: the two halves of the condition cover both
        // directions, and the CASE yields the account on the target's side, under which its
        // endpoint is looked up next.
        const auto rows = m_db->query(
            "SELECT id, CASE WHEN from_host = ?1 THEN to_uid ELSE from_uid END FROM pairings WHERE state = 'accepted' AND "
            "((from_host = ?1 AND from_uid = ?2 AND to_host = ?3) OR (to_host = ?1 AND to_uid = ?2 AND from_host = ?3))",
            {hostId, caller.uid, *target});
        if (rows.empty()) return refuse(403, "This Mac is not paired with that Mac.");
        const auto endpoint = m_db->query("SELECT endpoint FROM hosts WHERE uid = ? AND host_id = ?",
                                          {SqliteDatabase::text(rows[0], 1), *target});
        // The pairing stands but there is no address to connect to, hence a conflict and not a
        // missing permission.
        if (endpoint.empty()) return refuse(409, "The paired Mac has not published an endpoint.");
        const auto issued = QDateTime::currentSecsSinceEpoch();
        // The grant names both ends, the target in "host" and the asking Mac in "controllerHost",
        // together with the pairing it rests on. All times are in seconds: issued at 1000, it is
        // valid from 1000 and expires at 1300.
        const auto grant = m_identityKeys.sign({{"iss", m_settings.issuer.toStdString()},
                                                {"aud", kGrantAudience},
                                                {"sub", caller.uid},
                                                {"host", *target},
                                                {"controllerHost", hostId},
                                                {"pair", SqliteDatabase::text(rows[0], 0)},
                                                {"iat", issued},
                                                {"nbf", issued},
                                                {"exp", issued + kGrantLifetime}});
        return {200, {{"grant", grant.toStdString()}, {"endpoint", SqliteDatabase::text(endpoint[0], 0)}}};
    }
    if (t.size() == 1 && t[0] == "connections" && method == "POST") {
        const auto device = uuidText(stringMember(body, "deviceId"));
        const auto session = uuidText(stringMember(body, "sessionId"));
        if (!device || !session) return refuse(400, "deviceId and sessionId must be UUIDs.");
        // Keyed by session: a retried record is stored once.
        m_db->run("INSERT OR IGNORE INTO connections VALUES(?, ?, ?, ?, ?, ?, ?)",
                  {caller.uid, hostId, *session, *device, stringMember(body, "kind"), stringMember(body, "displayName"),
                   std::int64_t(nowMs())});
        return {201, {{"status", "recorded"}}};
    }
    if (t.size() == 2 && t[0] == "connections" && t[1] == "import" && method == "POST") {
        const auto sessions = body.find("sessions");
        if (sessions == body.end() || !sessions->is_array()) return refuse(400, "sessions must be a list.");
        std::int64_t imported = 0;
        // The entries are checked and stored one by one, and the first bad one ends the call.
        // Those before it have been inserted by then; sending the list again skips them by their
        // key.
        for (const auto &s : *sessions) {
            if (!s.is_object() || !s.contains("createdAtMs") || !s["createdAtMs"].is_number_integer())
                return refuse(400, "Every session needs deviceId, sessionId, displayName and createdAtMs.");
            const auto device = uuidText(stringMember(s, "deviceId"));
            const auto session = uuidText(stringMember(s, "sessionId"));
            if (!device || !session) return refuse(400, "deviceId and sessionId must be UUIDs.");
            // An ignored insert changes no row, so the difference is 1 for a new session and 0 for
            // a known one. Three sessions of which one is already stored count as 2 imported.
            const auto before = m_db->totalChanges();
            m_db->run("INSERT OR IGNORE INTO connections VALUES(?, ?, ?, ?, 'unknown', ?, ?)",
                      {caller.uid, hostId, *session, *device, stringMember(s, "displayName"),
                       s["createdAtMs"].get<std::int64_t>()});
            imported += m_db->totalChanges() - before;
        }
        return {200, {{"imported", imported}}};
    }
    return refuse(404, "There is no such account-service path.");
}

// Only the Mac itself, moved to the caller's account, learns who had it before and releases
// them: its credential must be one the previous owner's account holds for it.
AccountService::Reply AccountService::previousOwner(const Caller &caller, const Json &body, bool release) {
    const auto hostId = uuidText(stringMember(body, "hostDeviceId"));
    if (!hostId) return refuse(400, "hostDeviceId is not a UUID.");
    // The owners come from the credential alone, so an empty list means that it proves nothing
    // about any other account.
    auto owners = previousOwners(caller.uid, *hostId, stringMember(body, "hostCredential"));
    if (owners.empty()) return refuse(403, kBadCredential);
    if (release) {
        // Naming an owner narrows the release to that account, which must be among those the
        // credential proved. Without a name, all of them are released.
        if (const auto named = body.find("previousOwnerId"); named != body.end()) {
            if (!named->is_string() || std::find(owners.begin(), owners.end(), named->get<std::string>()) == owners.end())
                return refuse(403, "That account does not hold this Mac.");
            owners = {named->get<std::string>()};
        }
        for (const auto &owner : owners) {
            m_db->run("DELETE FROM hosts WHERE host_id = ? AND uid = ?", {*hostId, owner});
            // Pairings go only where this owner's account was on the Mac's side; those made for
            // the same Mac under another account stay.
            m_db->run("DELETE FROM pairings WHERE (from_host = ?1 AND from_uid = ?2) OR (to_host = ?1 AND to_uid = ?2)",
                      {*hostId, owner});
        }
        return {200, {{"status", "released"}}};
    }
    // An account without a host row no longer lists the Mac, for instance after a release, and is
    // passed over. The first one left, in order of uid, is the answer.
    for (const auto &owner : owners) {
        if (m_db->query("SELECT 1 FROM hosts WHERE uid = ? AND host_id = ?", {owner, *hostId}).empty()) continue;
        const auto profile = m_db->query("SELECT email FROM profiles WHERE uid = ?", {owner});
        return {200, {{"user", {{"uid", owner}, {"email", profile.empty() ? std::string() : SqliteDatabase::text(profile[0], 0)}}}}};
    }
    // The credential is good but no other account lists the Mac any more: an empty object, not an
    // error.
    return {200, Json::object()};
}

AccountService::Reply AccountService::handleDocument(const QByteArray &method, const QStringList &p,
                                                     const httpd::HttpRequest &request) {
    Reply refusal;
    const auto caller = authorise(request, refusal);
    if (!caller) return refusal;
    // v1/projects/<project>/databases/(default)/documents/users/<uid>/hosts/primary
    if (p.size() != 10 || p[0] != "v1" || p[1] != "projects" || p[3] != "databases" || p[4] != "(default)" ||
        p[5] != "documents" || p[6] != "users" || p[8] != "hosts" || p[9] != "primary")
        return refuse(404, "There is no such document.");
    // The project is part of the key, so documents of different projects are kept apart for the
    // same user.
    const auto project = p[2].toStdString();
    // A signed-in caller reaches their own document only. The body has the form of a Firestore
    // error, not the usual "reason".
    if (p[7].toStdString() != caller->uid) return {403, {{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"}}}}};
    const auto rows = m_db->query("SELECT host_id FROM legacy_primary WHERE project = ? AND uid = ?", {project, caller->uid});
    if (method == "PATCH") {
        const auto body = Json::parse(request.body, nullptr, false);
        std::string hostId;
        if (body.is_object() && body.contains("fields") && body["fields"].is_object() &&
            body["fields"].contains("hostDeviceId") && body["fields"]["hostDeviceId"].is_object())
            hostId = stringMember(body["fields"]["hostDeviceId"], "stringValue");
        // Creates the document or replaces it, so a PATCH does not need the row looked up above. A
        // body without a usable hostDeviceId stores an empty id.
        m_db->run("INSERT OR REPLACE INTO legacy_primary(project, uid, host_id) VALUES(?, ?, ?)", {project, caller->uid, hostId});
        return {200, body};
    }
    // This comes before the remaining methods, so GET and DELETE can rely on a row. Another method
    // answers 404 while there is no document and 405 once there is one.
    if (rows.empty()) return {404, {{"error", {{"code", 404}, {"status", "NOT_FOUND"}}}}};
    if (method == "DELETE") {
        m_db->run("DELETE FROM legacy_primary WHERE project = ? AND uid = ?", {project, caller->uid});
        return {200, Json::object()};
    }
    if (method == "GET")
        return {200, {{"name", "projects/" + project + "/databases/(default)/documents/users/" + caller->uid + "/hosts/primary"},
                      {"fields", {{"hostDeviceId", {{"stringValue", SqliteDatabase::text(rows[0], 0)}}}}}}};
    return refuse(405, "Method not allowed.");
}

}  // namespace tolvan::cloud
