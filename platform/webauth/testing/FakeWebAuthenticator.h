#pragma once
#include "webauth/WebAuthSession.h"

#include <deque>
#include <exception>
#include <functional>
#include <vector>

namespace tolvan::webauth {

// Web authorisation without a browser: each session ends with the next scripted outcome (a
// callback URL, an error, or neither) as soon as it starts; one that finds none queued waits
// until it is cancelled.
class FakeWebAuthenticator final : public WebAuthenticator {
public:
    // The callback URL for the authorisation URL that the session showed.
    using Callback = std::function<std::optional<QUrl>(const QUrl &authorizationUrl)>;
    struct Outcome {
        Callback url;
        std::exception_ptr error;
    };
    struct Started {
        QUrl url;
        QString callbackScheme;
    };

    std::unique_ptr<WebAuthSession> makeSession(QUrl url, QString callbackScheme) override;

    void enqueueCallback(Callback url) { m_outcomes.push_back({std::move(url), nullptr}); }
    void enqueueError(std::exception_ptr error) { m_outcomes.push_back({nullptr, std::move(error)}); }
    // The session ends with neither a URL nor an error.
    void enqueueNothing() {
        m_outcomes.push_back({[](const QUrl &) { return std::optional<QUrl>(); }, nullptr});
    }
    // The next start() reports that the page could not be shown.
    void refuseNextStart() { m_refuseStart = true; }

    // The URLs that started sessions showed, in order.
    const std::vector<Started> &started() const { return m_started; }
    // Whether a started session still exists.
    bool running() const { return m_running > 0; }

private:
    class Session;
    std::deque<Outcome> m_outcomes;
    std::vector<Started> m_started;
    bool m_refuseStart = false;
    int m_running = 0;
};

}  // namespace tolvan::webauth
