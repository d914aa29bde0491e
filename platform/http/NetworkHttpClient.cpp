/*
 * Sends an HTTP request through Qt's network stack as a coroutine and turns the outcome into a
 * response, an HttpError or async::Cancelled. send() checks the stop token and the URL, starts the
 * Qt request and then waits for whichever comes first: the reply finishing, its destruction, the
 * time-out on the injected clock, or a stop request. After a finish, failureKind() separates
 * network failures from HTTP error statuses, which go back to the caller as ordinary responses. A
 * ReplyOwner in the coroutine frame disposes of the reply on every way out.
 */
#include "http/NetworkHttpClient.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "async/Wait.h"
#include "http/HttpError.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

namespace tolvan::http {

namespace {

using Kind = HttpError::Kind;

// The headers as they go out: in order, each name once, with the value it was given last.
HttpHeaders lastOfEachName(const HttpHeaders &headers) {
    HttpHeaders out;
    for (const auto &header : headers) {
        // A repeated name moves to the place of its last occurrence: X-Extra, Accept, x-extra
        // leaves Accept, x-extra.
        std::erase_if(out, [&](const auto &h) { return h.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        out.push_back(header);
    }
    return out;
}

// The class of a failure of the network; none for an HTTP status that Qt reports as an error.
std::optional<Kind> failureKind(QNetworkReply::NetworkError error, bool hasStatus) {
    // The transport cases ignore hasStatus, so a connection lost halfway through a body is a
    // failure even though a status had arrived.
    switch (error) {
        case QNetworkReply::NoError:
            return std::nullopt;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::ProxyConnectionRefusedError:
            return Kind::CannotConnect;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionClosedError:
            return Kind::ConnectionLost;
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ProxyNotFoundError:
            return Kind::DnsFailure;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            return Kind::TimedOut;
        case QNetworkReply::OperationCanceledError:
            return Kind::Cancelled;
        case QNetworkReply::SslHandshakeFailedError:
            return Kind::Tls;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
            return Kind::NotConnected;
        // The comparison below leans on the numeric order of Qt's enum, where content, protocol
        // and server errors follow UnknownProxyError. A 404 with its status yields none; the same
        // error without a status becomes Other.
        default:
            // Content, protocol and server errors stand for statuses such as 404 or 503: the
            // response is there and the caller reads its status.
            if (hasStatus && error > QNetworkReply::UnknownProxyError) return std::nullopt;
            return Kind::Other;
    }
}

// Deletes the reply on a later turn, unless Qt deleted it already.
struct ReplyOwner {
    QPointer<QNetworkReply> reply;
    // The coroutine may be resumed from inside the reply's own finished signal, where a direct
    // delete would destroy the sender during its emission.
    ~ReplyOwner() {
        if (reply) reply->deleteLater();
    }
};

}  // namespace

NetworkHttpClient::NetworkHttpClient(async::Clock &clock, QList<QSslCertificate> extraCaCertificates)
    : m_clock(clock), m_extraCaCertificates(std::move(extraCaCertificates)) {}

QCoro::Task<HttpResponse> NetworkHttpClient::send(HttpRequest request, std::stop_token stop) {
    if (stop.stop_requested()) throw async::Cancelled();
    const QUrl url(request.url, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) throw HttpError(Kind::Other, "invalid URL " + request.url.toStdString());

    QNetworkRequest out(url);
    // A 3xx must reach the caller as a response, so Qt may not follow it.
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    out.setTransferTimeout(0);
    for (const auto &[name, value] : lastOfEachName(request.headers)) out.setRawHeader(name, value);
    // Starts from a copy of the default configuration, so the extra certificates add to the usual
    // ones instead of replacing them.
    if (!m_extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_extraCaCertificates);
        out.setSslConfiguration(tls);
    }

    const ReplyOwner owner{request.body ? m_manager.sendCustomRequest(out, request.method, *request.body)
                                        : m_manager.sendCustomRequest(out, request.method)};
    QNetworkReply *reply = owner.reply;
    // Shared with the lambda because the reply, and with it the connection, can outlive this
    // coroutine frame until deleteLater() takes effect. The errors are only collected for the
    // message; nothing ignores them, so the handshake still fails.
    const auto tlsErrors = std::make_shared<QString>();
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [tlsErrors](const QList<QSslError> &errors) {
        for (const auto &e : errors) *tlsErrors += (tlsErrors->isEmpty() ? "" : "; ") + e.errorString();
    });

    async::WakeReason why{};
    try {
        why = co_await async::Wait(stop).signal(reply, &QNetworkReply::finished).timeout(m_clock, request.timeout);
    } catch (const async::Cancelled &) {
        // Goes through the QPointer, since the raw pointer would dangle if the reply had already
        // been deleted.
        if (owner.reply) reply->abort();  // closes the connection: the server sees it at once
        throw;
    }
    // Must come before any use of `reply`, which no longer points to an object here.
    if (why == async::WakeReason::Destroyed) throw HttpError(Kind::Cancelled, "the request was dropped");
    if (why == async::WakeReason::TimedOut) {
        // Throws its own error right after the abort; reading the reply's error instead would
        // report a cancellation.
        reply->abort();
        throw HttpError(Kind::TimedOut,
                        "no complete response within " + std::to_string(request.timeout.count()) + " ms");
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (const auto kind = failureKind(reply->error(), status.isValid())) {
        std::string detail = reply->errorString().toStdString();
        if (!tlsErrors->isEmpty()) detail += " (" + tlsErrors->toStdString() + ")";
        throw HttpError(*kind, detail);
    }
    if (!status.isValid()) throw HttpError(Kind::Other, "no HTTP status");
    HttpResponse response;
    response.status = status.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs()) response.headers.emplace_back(name, value);
    response.body = reply->readAll();
    co_return response;
}

}  // namespace tolvan::http
