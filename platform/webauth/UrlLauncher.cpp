#include "webauth/UrlLauncher.h"

#include <QProcess>

namespace tolvan::webauth {

bool XdgOpenLauncher::open(const QUrl &url) {
    // The URL is one argument of its own: no shell sees it.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromUtf8(url.toEncoded())});
}

}  // namespace tolvan::webauth
