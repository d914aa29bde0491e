#pragma once
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <stop_token>

namespace tolvan::http {
class HttpClient;
}

namespace tolvan::cloud {

// A browser in miniature for tests of the Apple authorisation stand-in: it opens the
// authorisation URL, answers the consent page as a user would, posts the answer form to the
// redirect URI and yields where that sends it: the application's callback URL.
class AppleBrowser {
public:
    enum class Decision { Consent, Cancel };
    struct User {
        QString email = QStringLiteral("ada@example.com");
        QString firstName;
        QString lastName;
    };

    // `http` must outlive the browser and trust the cloud's CA.
    explicit AppleBrowser(http::HttpClient &http) : m_http(http) {}

    // Fails with std::runtime_error when a page is not what a browser could go on with; the
    // text carries the page's status.
    QCoro::Task<QUrl> authorize(std::stop_token stop, QUrl authorizationUrl, Decision decision, User user);

private:
    http::HttpClient &m_http;
};

}  // namespace tolvan::cloud
