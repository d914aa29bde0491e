#pragma once
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <stdexcept>
#include <stop_token>

namespace tolvan::updater {

// A release as the update feed announces it.
struct UpdateRelease {
    QString version;    // dotted numbers, "1.2.0"
    QString build;      // the build number, "47"
    QUrl downloadPage;  // where the user downloads it: absolute https
};

// A check that found no release to believe: the feed cannot be fetched, is malformed, or its
// signature does not verify. what() is the text shown to the user.
class UpdaterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The software updater: tells the newest release its feed announces. It never downloads or
// runs anything.
class Updater {
public:
    virtual ~Updater() = default;
    // Throws UpdaterError, or Cancelled when `stop` is requested.
    virtual QCoro::Task<UpdateRelease> latestRelease(std::stop_token stop) = 0;
};

// True when `release` is newer than the running version and build: the versions compare by
// their dotted numbers (missing parts count as 0), then the builds as numbers.
bool isNewer(const UpdateRelease &release, const QString &version, const QString &build);

}  // namespace tolvan::updater
