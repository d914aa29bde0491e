#pragma once
#include "http/HttpClient.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>

namespace tolvan::async {
class Clock;
}

namespace tolvan::http {

// HttpClient over QNetworkAccessManager. Trusts the system's certificate store and, when given,
// extra CA certificates (the test CA). The time-out runs on the injected clock and is our own:
// Qt's transfer time-out only measures inactivity and reports like an abort.
class NetworkHttpClient final : public HttpClient {
public:
    // `clock` must outlive the client.
    explicit NetworkHttpClient(async::Clock &clock, QList<QSslCertificate> extraCaCertificates = {});

    QCoro::Task<HttpResponse> send(HttpRequest request, std::stop_token stop) override;

private:
    async::Clock &m_clock;
    QList<QSslCertificate> m_extraCaCertificates;
    QNetworkAccessManager m_manager;
};

}  // namespace tolvan::http
