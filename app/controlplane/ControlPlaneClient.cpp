#include "controlplane/ControlPlaneClient.h"

#include "core/ControlPlaneErrorResponse.h"
#include "core/MacPairRequest.h"
#include "core/SessionRequest.h"
#include "http/UrlParts.h"

#include <algorithm>
#include <cctype>

namespace tolvan::protocol {

namespace {

// The request URL: the path appended to the base's own path with one "/" between them.
std::optional<std::string> requestURL(const Url &base, std::string_view path) {
    auto parts = http::UrlParts::split(base.text());
    if (!parts) return std::nullopt;
    if (!parts->path.ends_with('/')) parts->path += '/';
    parts->path += path;
    return parts->text();
}

// Requests go out only over https, or over http to 127.0.0.1 or ::1 exactly as written:
// "localhost", 127.0.0.2, "127.000.000.001" and "HTTP" do not qualify.
bool transportAllowed(const std::string &url) {
    const auto parts = http::UrlParts::split(url);
    if (!parts || !parts->scheme) return false;
    if (*parts->scheme == "https") return true;
    return *parts->scheme == "http" && parts->host && (*parts->host == "127.0.0.1" || *parts->host == "::1");
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<std::string> errorReason(const QByteArray &body) {
    try {
        const Json json = parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
        return decode<ControlPlaneErrorResponse>(json, {}).reason;
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

}  // namespace

ControlPlaneClient::ControlPlaneClient(Url baseURL, std::optional<Url> mediaBaseURL,
                                       std::shared_ptr<http::HttpClient> session,
                                       std::optional<AccountTokenProvider> accountTokenProvider)
    : m_fields(std::make_shared<const Fields>(
          Fields{std::move(baseURL), std::move(mediaBaseURL), std::move(session), std::move(accountTokenProvider)})) {}

QCoro::Task<QByteArray> ControlPlaneClient::exchange(SharedFields fields, std::stop_token stop, std::string path,
                                                     QByteArray method, std::optional<std::string> credential,
                                                     std::optional<std::string> body, Headers extraHeaders) {
    const auto url = requestURL(fields->baseURL, path);
    if (!url || !transportAllowed(*url)) throw ControlPlaneClientError::invalidConfiguration();

    http::HttpRequest request;
    request.method = std::move(method);
    request.url = QString::fromStdString(*url);
    request.timeout = kRequestTimeout;
    // In this order; the HTTP client lets a later header replace an earlier one of its name, so
    // the fixed headers win over an extra header of the same name.
    for (const auto &[name, value] : extraHeaders) request.headers.emplace_back(name.c_str(), value.c_str());
    request.headers.emplace_back("Accept", "application/json");
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = QByteArray::fromStdString(*body);
    }
    if (credential) request.headers.emplace_back("Authorization", QByteArray::fromStdString("Bearer " + *credential));
    if (fields->accountTokenProvider) {
        const std::string token = co_await (*fields->accountTokenProvider)(stop);
        request.headers.emplace_back("X-Account-Token", QByteArray::fromStdString(token));
    }

    const http::HttpResponse response = co_await fields->session->send(std::move(request), stop);
    if (response.status <= 0) throw ControlPlaneClientError::invalidResponse();
    if (response.status >= 200 && response.status <= 299) co_return response.body;
    auto reason = errorReason(response.body);
    if (!reason) reason = "Remote service error (" + std::to_string(response.status) + ").";
    throw ControlPlaneClientError::rejected(response.status, std::move(*reason));
}

ControlPlaneClient::StringMap ControlPlaneClient::readStringMap(const Json &json) {
    if (!json.is_object()) detail::throwTypeMismatch({}, "Dictionary", json);
    StringMap out;
    for (const auto &[key, value] : json.items()) out.emplace(key, decode<std::string>(value, JsonPath().key(key)));
    return out;
}

SessionConnection ControlPlaneClient::resolvedLiveKitURL(SessionConnection session) const {
    const Url &source = m_fields->mediaBaseURL ? *m_fields->mediaBaseURL : m_fields->baseURL;
    auto parts = http::UrlParts::split(source.text());
    if (!parts || !parts->scheme) throw ControlPlaneClientError::invalidConfiguration();
    const std::string scheme = lowered(*parts->scheme);
    if (scheme == "http") {
        parts->scheme = "ws";
    } else if (scheme == "https") {
        parts->scheme = "wss";
    } else if (scheme != "ws" && scheme != "wss") {
        throw ControlPlaneClientError::invalidConfiguration();
    }
    parts->path.clear();
    parts->query.reset();
    parts->fragment.reset();
    session.liveKitURL = parts->text();
    return session;
}

QCoro::Task<> ControlPlaneClient::discardBody(QCoro::Task<StringMap> sending) {
    co_await std::move(sending);
}

QCoro::Task<SessionConnection> ControlPlaneClient::resolveSession(ControlPlaneClient client,
                                                                  QCoro::Task<SessionConnection> sending) {
    co_return client.resolvedLiveKitURL(co_await std::move(sending));
}

QCoro::Task<> ControlPlaneClient::bindDevice(std::stop_token stop, std::string credential) const {
    return discardBody(send<StringMap>(stop, "tolvan-remote/devices/bind", "POST", credential, std::nullopt));
}

QCoro::Task<HostEnrollmentResponse> ControlPlaneClient::enrollHost(std::stop_token stop,
                                                                   std::string displayName) const {
    return send<HostEnrollmentResponse>(stop, "tolvan-remote/hosts/enroll", "POST", std::nullopt,
                                        write(HostEnrollmentRequest{displayName}));
}

QCoro::Task<HostEnrollmentResponse> ControlPlaneClient::recoverHostInstallation(std::stop_token stop,
                                                                                std::string recoveryKey) const {
    Headers headers{{"X-Host-Recovery-Key", recoveryKey}};
    return send<HostEnrollmentResponse>(stop, "tolvan-remote/hosts/recover-installation", "POST", std::nullopt,
                                        std::nullopt, std::move(headers));
}

QCoro::Task<HostTransferResponse> ControlPlaneClient::hostTransfer(std::stop_token stop, Uuid hostDeviceId,
                                                                   std::string credential) const {
    return send<HostTransferResponse>(stop, "tolvan-remote/hosts/" + hostDeviceId.toString() + "/transfer", "GET",
                                      credential, std::nullopt);
}

QCoro::Task<HostTransferResponse> ControlPlaneClient::transferHost(std::stop_token stop, Uuid hostDeviceId,
                                                                   std::string credential) const {
    return send<HostTransferResponse>(stop, "tolvan-remote/hosts/" + hostDeviceId.toString() + "/transfer", "POST",
                                      credential, std::nullopt);
}

QCoro::Task<ClientEnrollmentResponse> ControlPlaneClient::enrollClient(std::stop_token stop,
                                                                       std::string displayName) const {
    return send<ClientEnrollmentResponse>(stop, "tolvan-remote/clients/enroll", "POST", std::nullopt,
                                          write(ClientEnrollmentRequest{displayName}));
}

QCoro::Task<SessionConnection> ControlPlaneClient::requestSession(std::stop_token stop, Uuid hostDeviceId,
                                                                  std::string credential) const {
    return resolveSession(*this, send<SessionConnection>(stop, "tolvan-remote/sessions", "POST", credential,
                                                         write(SessionRequest{hostDeviceId})));
}

QCoro::Task<SessionConnection> ControlPlaneClient::requestPairedSession(std::stop_token stop, Uuid hostDeviceId,
                                                                        std::string pairGrant) const {
    return resolveSession(*this, send<SessionConnection>(stop, "tolvan-remote/sessions", "POST", std::nullopt,
                                                         write(PairedSessionRequest{hostDeviceId, pairGrant})));
}

QCoro::Task<HostStatusResponse> ControlPlaneClient::hostStatus(std::stop_token stop, Uuid hostDeviceId,
                                                               std::string credential, bool claimPendingSession) const {
    Headers headers{{"X-Claim-Pending-Session", claimPendingSession ? "true" : "false"}};
    return send<HostStatusResponse>(stop, "tolvan-remote/hosts/" + hostDeviceId.toString() + "/status", "GET",
                                    credential, std::nullopt, std::move(headers));
}

QCoro::Task<HostConnectionHistory> ControlPlaneClient::connectionHistory(std::stop_token stop, Uuid hostDeviceId,
                                                                         std::string credential,
                                                                         std::int64_t cursor) const {
    return send<HostConnectionHistory>(
        stop, "tolvan-remote/hosts/" + hostDeviceId.toString() + "/connection-history/" + std::to_string(cursor), "GET",
        credential, std::nullopt);
}

QCoro::Task<LiveKitRouteResponse> ControlPlaneClient::updateLiveKitRoute(std::stop_token stop, Uuid hostDeviceId,
                                                                         std::string credential, std::string publicIPv4,
                                                                         std::string privateIPv4) const {
    return send<LiveKitRouteResponse>(stop, "tolvan-remote/internal/livekit/route", "POST", credential,
                                      write(LiveKitRouteRequest{hostDeviceId, publicIPv4, privateIPv4}));
}

QCoro::Task<OnlineHostsResponse> ControlPlaneClient::onlineHosts(std::stop_token stop,
                                                                 std::optional<std::string> credential) const {
    return send<OnlineHostsResponse>(stop, "tolvan-remote/hosts", "GET", credential, std::nullopt);
}

QCoro::Task<> ControlPlaneClient::requestMacPair(std::stop_token stop, std::string code, std::string credential) const {
    return discardBody(
        send<StringMap>(stop, "tolvan-remote/mac-pairs", "POST", credential, write(MacPairRequest{code})));
}

QCoro::Task<> ControlPlaneClient::acceptMacPair(std::stop_token stop, Uuid pairId, std::string credential) const {
    return discardBody(send<StringMap>(stop, "tolvan-remote/mac-pairs/" + pairId.toString() + "/accept", "POST",
                                       credential, std::nullopt));
}

QCoro::Task<> ControlPlaneClient::removeMacPair(std::stop_token stop, Uuid pairId, std::string credential) const {
    return discardBody(
        send<StringMap>(stop, "tolvan-remote/mac-pairs/" + pairId.toString(), "DELETE", credential, std::nullopt));
}

QCoro::Task<SessionEndResponse> ControlPlaneClient::endSession(std::stop_token stop, Uuid sessionId,
                                                               std::string credential) const {
    return send<SessionEndResponse>(stop, "tolvan-remote/sessions/" + sessionId.toString(), "DELETE", credential,
                                    std::nullopt);
}

}  // namespace tolvan::protocol
