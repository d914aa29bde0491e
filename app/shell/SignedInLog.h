#pragma once
#include "async/Observable.h"
#include "viewkit/NextTurnRefresh.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <optional>
#include <utility>

namespace tolvan::shell {

// Writes which account the application has signed in, one line per change, to a stream
// (standard error in the application): "signed in as <e-mail address>" for the user signed in
// now or resumed from the keychain at the start (its user id when it has no address), "signed
// out" when that user goes. The changes of one turn are looked at together on the next, once the
// account stored them. Main thread only.
class SignedInLog {
public:
    // `userID` and `email` must outlive the log.
    SignedInLog(const async::Observable<std::optional<QString>> &userID,
                const async::Observable<std::optional<QString>> &email, std::FILE *stream);

private:
    void look();

    const async::Observable<std::optional<QString>> &m_userID;
    const async::Observable<std::optional<QString>> &m_email;
    std::FILE *m_stream;
    std::optional<std::pair<QString, QString>> m_written;  // the user id and the name last written
    QObject m_context;                                     // the queued looks end with the log
    viewkit::NextTurnRefresh m_refresh{m_context, [this] { look(); }};
};

}  // namespace tolvan::shell
