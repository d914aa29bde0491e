#pragma once
#include <QUrl>

namespace tolvan::webauth {

// Opens a URL in the user's browser. Main thread only.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // False when no browser could be asked to open it.
    virtual bool open(const QUrl &url) = 0;
};

// UrlLauncher through xdg-open, started detached.
class XdgOpenLauncher final : public UrlLauncher {
public:
    bool open(const QUrl &url) override;
};

}  // namespace tolvan::webauth
