/*
 * Runs a web authorisation by opening the page through a launcher and waiting for the callback
 * server to bring the URL back. start() registers a receiver that completes the session's one-shot
 * outcome, then opens the page; result() waits on that outcome. The sessions of one authenticator
 * share its `m_latest`, through which a starting session ends the one before it. All this relies
 * on copies of a OneShot standing for the same outcome.
 */
#include "webauth/BrowserWebAuthenticator.h"

#include "async/OneShot.h"
#include "webauth/CallbackServer.h"
#include "webauth/UrlLauncher.h"
#include "webauth/WebAuthError.h"

namespace tolvan::webauth {
namespace {

using Outcome = std::optional<async::OneShot<std::optional<QUrl>>>;

class BrowserSession final : public WebAuthSession {
public:
    BrowserSession(UrlLauncher &launcher, CallbackServer &callbacks, Outcome &latest, QUrl url, QString scheme)
        : m_launcher(launcher), m_callbacks(callbacks), m_latest(latest), m_url(std::move(url)),
          m_scheme(std::move(scheme)) {}
    ~BrowserSession() override {
        // For a session that has been superseded the ticket is out of date, so this leaves the
        // newer one's receiver in place.
        if (m_ticket) m_callbacks.forget(*m_ticket);
    }

    bool start() override {
        // The ticket stays set after the callback has come, so a completed session cannot be
        // started again either.
        if (m_ticket) return false;
        // The receiver captures this copy and not the session, so it holds no pointer to an object
        // that may be gone.
        const auto outcome = m_outcome;
        // The waiting session is replaced first, so a quick callback cannot miss it.
        if (m_latest) m_latest->fail(std::make_exception_ptr(WebAuthError(code::superseded)));
        m_latest = outcome;
        m_ticket = m_callbacks.expect(m_scheme, [outcome](const QUrl &url) { outcome.complete(url); });
        if (m_launcher.open(m_url)) return true;
        // No page was shown, so no callback is to be expected; the receiver is withdrawn.
        m_callbacks.forget(*m_ticket);
        m_ticket.reset();
        return false;
    }

    QCoro::Task<std::optional<QUrl>> result(std::stop_token stop) override {
        // The copy lives in the coroutine's frame, so the wait does not go through `this`.
        const auto outcome = m_outcome;
        co_return co_await outcome.wait(stop);
    }

    void cancel() override {
        m_outcome.fail(std::make_exception_ptr(WebAuthError(code::canceledLogin)));
        if (m_ticket) m_callbacks.forget(*m_ticket);
        m_ticket.reset();
    }

private:
    UrlLauncher &m_launcher;
    CallbackServer &m_callbacks;
    Outcome &m_latest;
    QUrl m_url;
    QString m_scheme;
    async::OneShot<std::optional<QUrl>> m_outcome;
    std::optional<quint64> m_ticket;
};

}  // namespace

BrowserWebAuthenticator::BrowserWebAuthenticator(UrlLauncher &launcher, CallbackServer &callbacks)
    : m_launcher(launcher), m_callbacks(callbacks) {}

std::unique_ptr<WebAuthSession> BrowserWebAuthenticator::makeSession(QUrl url, QString callbackScheme) {
    return std::make_unique<BrowserSession>(m_launcher, m_callbacks, m_latest, std::move(url), std::move(callbackScheme));
}

}  // namespace tolvan::webauth
