/*
 * Sends the inventory calls of the account service and reads their answers. Each public method
 * builds a path and, where the call has one, a JSON body, and hands them to `perform`, which
 * checks the user, adds the token and headers and turns a refusal into `rejected`. `perform`
 * leaves the repeated attempts to `send`. The body of a 2xx answer goes back to the method, which
 * decodes it, checks its shape or, for the profile sync, ignores it; an answer of the wrong shape
 * ends as `invalidResponse`.
 */
#include "account/RemoteAccountInventory.h"

#include "account/ServicePath.h"
#include "http/HttpError.h"

#include <algorithm>

namespace tolvan::account {
namespace {

using protocol::Json;
using protocol::Uuid;
using Error = RemoteAccountInventoryError;

// Counts the first attempt too, so `send` makes at most two further ones.
constexpr int kAttempts = 3;

// Ends in a slash, so callers append the rest directly: "pairing" gives
// "v1/me/hosts/<id>/pairing".
std::string hostPrefix(const Uuid &hostDeviceId) { return "v1/me/hosts/" + hostDeviceId.toLowerString() + "/"; }

QByteArray writeBody(const Json &body) { return QByteArray::fromStdString(protocol::dumpJson(body)); }

// Failures to reach the service or to hear from it, which a later attempt may get past. A kind not
// named here makes `send` rethrow on the first attempt.
bool transient(http::HttpError::Kind kind) {
    using Kind = http::HttpError::Kind;
    return kind == Kind::TimedOut || kind == Kind::ConnectionLost || kind == Kind::CannotConnect ||
           kind == Kind::NotConnected || kind == Kind::DnsFailure;
}

// The message of a refusal: the service's "reason", or a fallback naming the status.
std::string refusal(const http::HttpResponse &response) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object. So a 500 with the body "oops" gives "Account service error (500).", while a 403 with
    // {"reason":"Not allowed."} gives "Not allowed."
    const auto json = Json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (json.is_object()) {
        const auto reason = json.find("reason");
        if (reason != json.end() && reason->is_string()) return reason->get<std::string>();
    }
    return "Account service error (" + std::to_string(response.status) + ").";
}

template <class T>
T readAnswer(const QByteArray &body) {
    // A DecodingError from either step becomes the one error callers have to handle; where the
    // decoding failed is not passed on.
    try {
        return protocol::decode<T>(protocol::parseJson(body.toStdString()), protocol::JsonPath());
    } catch (const protocol::DecodingError &) {
        throw Error::invalidResponse();
    }
}

// The answer of the calls that return nothing: a JSON object whose values are all strings.
void readStringObject(const QByteArray &body) {
    // The object {} passes, because all_of holds for an empty range. An empty body, an array or
    // {"count":1} is refused.
    const auto json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!json.is_object() || !std::all_of(json.begin(), json.end(), [](const Json &v) { return v.is_string(); }))
        throw Error::invalidResponse();
}

struct Registration {
    std::string pairCode;
    static Registration fromJson(const Json &value, const protocol::JsonPath &path) {
        return {protocol::ObjectReader(value, path).required<std::string>("pairCode")};
    }
};

// The count is decoded only to prove that the answer has the expected shape;
// importConnectionHistory drops it.
struct ImportResult {
    std::int64_t imported = 0;
    static ImportResult fromJson(const Json &value, const protocol::JsonPath &path) {
        return {protocol::ObjectReader(value, path).required<std::int64_t>("imported")};
    }
};

}  // namespace

RemoteAccountInventory::RemoteAccountInventory(std::shared_ptr<http::HttpClient> session,
                                               std::string accountServiceBaseURL, AccountUser &user,
                                               async::Clock &clock)
    : m_session(std::move(session)), m_baseURL(std::move(accountServiceBaseURL)), m_user(&user), m_clock(&clock) {}

// Makes attempts 0, 1 and 2. Answers of 503, 503 and 200 cost waits of 500 ms and 1000 ms and
// return the 200. A third 503 is returned like a success and left to `perform` to reject, while a
// third transport failure is rethrown.
QCoro::Task<http::HttpResponse> RemoteAccountInventory::send(std::stop_token stop, http::HttpRequest request) const {
    for (int attempt = 0;; ++attempt) {
        try {
            // The request is not moved, since a later attempt has to send it again in full.
            auto response = co_await m_session->send(request, stop);
            const bool retried = response.status == 429 || (response.status >= 500 && response.status <= 599);
            if (!retried || attempt == kAttempts - 1) co_return response;
        } catch (const http::HttpError &e) {
            // Once a stop is requested, even a transient failure is passed on instead of being
            // retried.
            if (stop.stop_requested() || !transient(e.kind()) || attempt == kAttempts - 1) throw;
        }
        // The wait stands after the try block because co_await is not allowed in a catch handler.
        // Retried statuses and retried failures both arrive here.
        co_await m_clock->sleepFor(stop, std::chrono::milliseconds(500) * (attempt + 1));
    }
}

QCoro::Task<QByteArray> RemoteAccountInventory::perform(std::stop_token stop, Call call, std::string userID) const {
    // `idToken` is not told which user is meant, so this comparison is what ties the call to
    // `userID`. It comes first so that a mismatch costs neither a token nor a request.
    const auto current = m_user->currentUserID();
    if (!current || *current != userID) throw Error::signedOut();
    http::HttpRequest request;
    request.method = call.method;
    request.url = QString::fromStdString(appendServicePath(m_baseURL, call.path));
    request.timeout = call.timeout;
    const auto token = co_await m_user->idToken(stop);
    request.headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(token));
    request.headers.emplace_back("Accept", "application/json");
    if (call.body) request.headers.emplace_back("Content-Type", "application/json");
    if (call.hostCredentialHeader)
        request.headers.emplace_back("X-Host-Credential", QByteArray::fromStdString(*call.hostCredentialHeader));
    request.body = std::move(call.body);

    const auto response = co_await send(stop, std::move(request));
    // Whatever `send` gives back outside 200 to 299 is a refusal, including the 429 or 5xx left
    // over from its last attempt.
    if (response.status < 200 || response.status > 299) throw Error::rejected(refusal(response));
    co_return response.body;
}

QCoro::Task<> RemoteAccountInventory::syncProfile(std::stop_token stop, std::string userID) const {
    // The answer is not looked at: a 2xx status alone counts as success.
    co_await perform(stop, {"POST", "v1/me/profile/sync", std::nullopt}, std::move(userID));
}

QCoro::Task<> RemoteAccountInventory::requestPairing(std::stop_token stop, Uuid hostDeviceId,
                                                     std::string hostCredential, std::string code,
                                                     std::string userID) const {
    const Json body{{"hostCredential", hostCredential}, {"code", code}};
    readStringObject(co_await perform(stop, {"POST", hostPrefix(hostDeviceId) + "pairing/request", writeBody(body)},
                                      std::move(userID)));
}

QCoro::Task<> RemoteAccountInventory::respondToPairing(std::stop_token stop, Uuid hostDeviceId, Uuid pairingId,
                                                       std::string hostCredential, bool remove,
                                                       std::string userID) const {
    const Json body{{"hostCredential", hostCredential}};
    const auto pairing = hostPrefix(hostDeviceId) + "pairing/" + pairingId.toLowerString();
    // Removal is a DELETE on the pairing itself, acceptance a POST to its "/accept". Both carry
    // the credential in the body.
    Call call = remove ? Call{"DELETE", pairing, writeBody(body)} : Call{"POST", pairing + "/accept", writeBody(body)};
    readStringObject(co_await perform(stop, std::move(call), std::move(userID)));
}

QCoro::Task<std::string> RemoteAccountInventory::registerPairCode(std::stop_token stop, Uuid hostDeviceId,
                                                                  std::string hostCredential,
                                                                  std::string userID) const {
    const Json body{{"hostCredential", hostCredential}};
    const auto answer = co_await perform(
        stop, {"POST", hostPrefix(hostDeviceId) + "pairing/register", writeBody(body)}, std::move(userID));
    co_return readAnswer<Registration>(answer).pairCode;
}

QCoro::Task<RemotePairSnapshot> RemoteAccountInventory::fetchPairSnapshot(std::stop_token stop, Uuid hostDeviceId,
                                                                          std::string hostCredential,
                                                                          std::string userID) const {
    // The call has no body, so the credential travels in the X-Host-Credential header that
    // `perform` adds.
    Call call{"GET", hostPrefix(hostDeviceId) + "pairing", std::nullopt};
    call.hostCredentialHeader = std::move(hostCredential);
    co_return readAnswer<RemotePairSnapshot>(co_await perform(stop, std::move(call), std::move(userID)));
}

QCoro::Task<RemotePairGrant> RemoteAccountInventory::requestPairGrant(std::stop_token stop, Uuid hostDeviceId,
                                                                      std::string hostCredential, Uuid targetHostId,
                                                                      std::string userID) const {
    // The path names the Mac that asks and the body the Mac it wants to reach; swapping the two
    // ids would still compile.
    const Json body{{"hostCredential", hostCredential}, {"targetHostId", targetHostId.toLowerString()}};
    const auto answer =
        co_await perform(stop, {"POST", hostPrefix(hostDeviceId) + "pairing/grant", writeBody(body)}, std::move(userID));
    co_return readAnswer<RemotePairGrant>(answer);
}

QCoro::Task<> RemoteAccountInventory::recordConnection(std::stop_token stop, Uuid hostDeviceId,
                                                       std::string hostCredential, Uuid controllerDeviceId,
                                                       Uuid sessionId, std::string kind, std::string displayName,
                                                       std::string userID) const {
    // "deviceId" is the controller's id. The Mac itself is named only in the path.
    const Json body{{"hostCredential", hostCredential},
                    {"deviceId", controllerDeviceId.toLowerString()},
                    {"sessionId", sessionId.toLowerString()},
                    {"kind", kind},
                    {"displayName", displayName}};
    readStringObject(co_await perform(stop, {"POST", hostPrefix(hostDeviceId) + "connections", writeBody(body)},
                                      std::move(userID)));
}

QCoro::Task<> RemoteAccountInventory::importConnectionHistory(
    std::stop_token stop, Uuid hostDeviceId, std::string hostCredential,
    std::vector<protocol::HostConnectionHistory::Entry> entries, std::string userID) const {
    // Starts as an array so that an empty history is sent as [] and not as null.
    Json sessions = Json::array();
    for (const auto &entry : entries)  // the cursor is the control plane's own and stays behind
        sessions.push_back({{"deviceId", entry.deviceId.toLowerString()},
                            {"sessionId", entry.sessionId.toLowerString()},
                            {"displayName", entry.displayName},
                            {"createdAtMs", entry.createdAtMs}});
    const Json body{{"hostCredential", hostCredential}, {"sessions", sessions}};
    // The longer timeout is stored in the request, so it is handed over anew with each attempt
    // that `send` makes.
    Call call{"POST", hostPrefix(hostDeviceId) + "connections/import", writeBody(body), kImportTimeout};
    (void)readAnswer<ImportResult>(co_await perform(stop, std::move(call), std::move(userID)));
}

}  // namespace tolvan::account
