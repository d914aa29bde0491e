#pragma once
#include "controlplane/ControlPlaneClientError.h"
#include "core/ClientEnrollmentRequest.h"
#include "core/HostConnectionHistory.h"
#include "core/HostEnrollmentRequest.h"
#include "core/HostStatusResponse.h"
#include "core/HostTransferResponse.h"
#include "core/JsonCodec.h"
#include "core/LiveKitRouteRequest.h"
#include "core/OnlineHost.h"
#include "core/SessionConnection.h"
#include "core/SessionEndResponse.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::protocol {

// Gives the signed-in account's identity token, or fails (for example with
// ControlPlaneClientError::invalidConfiguration when nobody is signed in).
using AccountTokenProvider = std::function<QCoro::Task<std::string>(std::stop_token)>;

// The REST client of a host's control plane, reached on the host's loopback address, its public
// HTTPS endpoint or the direct tunnel's local proxy. A value: nothing changes after construction
// and copies share the HTTP client. Every operation sends one request through `send`; it fails
// with ControlPlaneClientError, with the token provider's or the HTTP client's error unchanged,
// or with async::Cancelled when `stop` stops. Operations run on the main loop.
class ControlPlaneClient {
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};

    ControlPlaneClient(Url baseURL, std::optional<Url> mediaBaseURL, std::shared_ptr<http::HttpClient> session,
                       std::optional<AccountTokenProvider> accountTokenProvider);

    const Url &baseURL() const { return m_fields->baseURL; }

    QCoro::Task<> bindDevice(std::stop_token stop, std::string credential) const;
    QCoro::Task<HostEnrollmentResponse> enrollHost(std::stop_token stop, std::string displayName) const;
    QCoro::Task<HostEnrollmentResponse> recoverHostInstallation(std::stop_token stop, std::string recoveryKey) const;
    QCoro::Task<HostTransferResponse> hostTransfer(std::stop_token stop, Uuid hostDeviceId,
                                                   std::string credential) const;
    QCoro::Task<HostTransferResponse> transferHost(std::stop_token stop, Uuid hostDeviceId,
                                                   std::string credential) const;
    QCoro::Task<ClientEnrollmentResponse> enrollClient(std::stop_token stop, std::string displayName) const;
    QCoro::Task<SessionConnection> requestSession(std::stop_token stop, Uuid hostDeviceId,
                                                  std::string credential) const;
    QCoro::Task<SessionConnection> requestPairedSession(std::stop_token stop, Uuid hostDeviceId,
                                                        std::string pairGrant) const;
    QCoro::Task<HostStatusResponse> hostStatus(std::stop_token stop, Uuid hostDeviceId, std::string credential,
                                               bool claimPendingSession) const;
    QCoro::Task<HostConnectionHistory> connectionHistory(std::stop_token stop, Uuid hostDeviceId,
                                                         std::string credential, std::int64_t cursor) const;
    QCoro::Task<LiveKitRouteResponse> updateLiveKitRoute(std::stop_token stop, Uuid hostDeviceId,
                                                         std::string credential, std::string publicIPv4,
                                                         std::string privateIPv4) const;
    QCoro::Task<OnlineHostsResponse> onlineHosts(std::stop_token stop, std::optional<std::string> credential) const;
    QCoro::Task<> requestMacPair(std::stop_token stop, std::string code, std::string credential) const;
    QCoro::Task<> acceptMacPair(std::stop_token stop, Uuid pairId, std::string credential) const;
    QCoro::Task<> removeMacPair(std::stop_token stop, Uuid pairId, std::string credential) const;
    QCoro::Task<SessionEndResponse> endSession(std::stop_token stop, Uuid sessionId, std::string credential) const;

    // The session with `liveKitURL` replaced by the media base URL (or the base URL) turned into
    // a WebSocket origin: http becomes ws, https becomes wss, ws and wss stay as written, and
    // path, query and fragment go. The URL the service sent is never used. Any other scheme, or
    // none, is invalidConfiguration.
    SessionConnection resolvedLiveKitURL(SessionConnection session) const;

    // The date rule of every response body: ISO 8601 internet date-time with or without
    // fractional seconds, time-zone designator required; else "Invalid service timestamp".
    static ServiceDate decodeServiceDate(const Json &value, const JsonPath &path) {
        return decode<ServiceDate>(value, path);
    }

private:
    using Headers = std::map<std::string, std::string>;
    using StringMap = std::map<std::string, std::string>;  // the body of calls without a response record

    // The request routine. It holds the client's fields, so that a call outlives the client
    // object it was started on. Returns the body of a 2xx response; other statuses are `rejected`.
    struct Fields {
        Url baseURL;
        std::optional<Url> mediaBaseURL;
        std::shared_ptr<http::HttpClient> session;
        std::optional<AccountTokenProvider> accountTokenProvider;
    };
    using SharedFields = std::shared_ptr<const Fields>;

    static QCoro::Task<QByteArray> exchange(SharedFields fields, std::stop_token stop, std::string path,
                                            QByteArray method, std::optional<std::string> credential,
                                            std::optional<std::string> body, Headers extraHeaders);

    template <class Response>
    QCoro::Task<Response> send(std::stop_token stop, std::string path, QByteArray method,
                               std::optional<std::string> credential, std::optional<std::string> body,
                               Headers extraHeaders = {}) const {
        return sendAs<Response>(exchange(m_fields, std::move(stop), std::move(path), std::move(method),
                                         std::move(credential), std::move(body), std::move(extraHeaders)));
    }
    template <class Response>
    static QCoro::Task<Response> sendAs(QCoro::Task<QByteArray> exchanging) {
        const QByteArray reply = co_await std::move(exchanging);
        co_return read<Response>(reply);
    }
    static QCoro::Task<> discardBody(QCoro::Task<StringMap> sending);
    static QCoro::Task<SessionConnection> resolveSession(ControlPlaneClient client,
                                                         QCoro::Task<SessionConnection> sending);

    template <class Response>
    static Response read(const QByteArray &body) {
        try {
            const Json json = parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
            if constexpr (std::is_same_v<Response, StringMap>) {
                return readStringMap(json);
            } else {
                return decode<Response>(json, {});
            }
        } catch (const DecodingError &) {
            throw ControlPlaneClientError::invalidResponse();  // the reader's own error is dropped
        }
    }
    static StringMap readStringMap(const Json &json);

    template <WritableRecord Record>
    static std::string write(const Record &record) {
        return dumpJson(record.toJson());
    }

    SharedFields m_fields;  // shared by copies and by the calls in flight
};

}  // namespace tolvan::protocol
