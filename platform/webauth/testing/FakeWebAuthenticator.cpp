/*
 * Plays queued outcomes in place of a browser. start() records the URL and scheme in the fake that
 * made the session, takes the front outcome and settles the session's one-shot with it, so a later
 * result() finds it ready. Sessions write to the fake's members, also when they are destroyed, so
 * the fake must outlive them.
 */
#include "webauth/testing/FakeWebAuthenticator.h"

#include "async/OneShot.h"
#include "webauth/WebAuthError.h"

namespace tolvan::webauth {

class FakeWebAuthenticator::Session final : public WebAuthSession {
public:
    Session(FakeWebAuthenticator &owner, QUrl url, QString scheme)
        : m_owner(owner), m_url(std::move(url)), m_scheme(std::move(scheme)) {}
    ~Session() override {
        if (m_counted) --m_owner.m_running;
    }

    bool start() override {
        // The exchange clears the refusal, so it holds for one start(). That start is neither
        // recorded nor counted and leaves the queued outcomes alone.
        if (std::exchange(m_owner.m_refuseStart, false)) return false;
        m_owner.m_started.push_back({m_url, m_scheme});
        ++m_owner.m_running;
        m_counted = true;
        if (m_owner.m_outcomes.empty()) return true;
        const auto outcome = m_owner.m_outcomes.front();
        m_owner.m_outcomes.pop_front();
        // The error is tested first because an outcome made by enqueueError() has an empty `url`
        // function, which must not be called.
        if (outcome.error)
            m_outcome.fail(outcome.error);
        else
            m_outcome.complete(outcome.url(m_url));
        return true;
    }
    QCoro::Task<std::optional<QUrl>> result(std::stop_token stop) override {
        const auto outcome = m_outcome;
        co_return co_await outcome.wait(stop);
    }
    void cancel() override { m_outcome.fail(std::make_exception_ptr(WebAuthError(code::canceledLogin))); }

private:
    FakeWebAuthenticator &m_owner;
    QUrl m_url;
    QString m_scheme;
    async::OneShot<std::optional<QUrl>> m_outcome;
    // Set once start() has counted this session, so destroying one that never started does not
    // lower `m_running`.
    bool m_counted = false;
};

std::unique_ptr<WebAuthSession> FakeWebAuthenticator::makeSession(QUrl url, QString callbackScheme) {
    return std::make_unique<Session>(*this, std::move(url), std::move(callbackScheme));
}

}  // namespace tolvan::webauth
