#pragma once
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <stop_token>

namespace tolvan::webauth {

// One authorisation in a web page: it shows `url` and ends when the page sends the browser to a
// URL of the callback scheme. Main thread only.
class WebAuthSession {
public:
    virtual ~WebAuthSession() = default;
    // Shows the page; false when it could not be shown. Called once.
    virtual bool start() = 0;
    // The callback URL, or none when the session ended with neither a URL nor an error. Fails
    // with WebAuthError (canceledLogin when the user closed it); throws async::Cancelled when
    // `stop` stops. The session completes once: later callbacks change nothing.
    virtual QCoro::Task<std::optional<QUrl>> result(std::stop_token stop) = 0;
    // The user closes the authorisation: a waiting result() fails with canceledLogin.
    virtual void cancel() = 0;
};

// Makes web-authorisation sessions. Main thread only.
class WebAuthenticator {
public:
    virtual ~WebAuthenticator() = default;
    virtual std::unique_ptr<WebAuthSession> makeSession(QUrl url, QString callbackScheme) = 0;
};

}  // namespace tolvan::webauth
