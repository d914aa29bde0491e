#pragma once
#include "async/OneShot.h"
#include "webauth/WebAuthSession.h"

namespace tolvan::webauth {

class CallbackServer;
class UrlLauncher;

// Web authorisation in the user's own browser: the page opens through `launcher`, and the
// callback comes back through `callbacks`, where the desktop entry of the callback scheme hands
// it over. Sharing the browser keeps its sign-in cookies. One session waits at a time: a newer
// one ends an older one with code::superseded. Main thread only.
class BrowserWebAuthenticator final : public WebAuthenticator {
public:
    // `launcher` and `callbacks` must outlive the authenticator, and it must outlive its sessions.
    BrowserWebAuthenticator(UrlLauncher &launcher, CallbackServer &callbacks);

    std::unique_ptr<WebAuthSession> makeSession(QUrl url, QString callbackScheme) override;

private:
    UrlLauncher &m_launcher;
    CallbackServer &m_callbacks;
    std::optional<async::OneShot<std::optional<QUrl>>> m_latest;  // of the session started last
};

}  // namespace tolvan::webauth
