#include "shell/SignedInLog.h"

namespace tolvan::shell {

SignedInLog::SignedInLog(const async::Observable<std::optional<QString>> &userID,
                         const async::Observable<std::optional<QString>> &email, std::FILE *stream)
    : m_userID(userID), m_email(email), m_stream(stream) {
    m_refresh.follow(userID);
    m_refresh.follow(email);
    look();
}

void SignedInLog::look() {
    const auto &userID = m_userID.value();
    if (!userID) {
        if (std::exchange(m_written, std::nullopt)) std::fprintf(m_stream, "tolvan-remote: signed out\n");
        std::fflush(m_stream);
        return;
    }
    const auto &email = m_email.value();
    const std::pair<QString, QString> signedIn{*userID, email && !email->isEmpty() ? *email
                                                                                   : QStringLiteral("user ") + *userID};
    if (signedIn == m_written) return;
    m_written = signedIn;
    std::fprintf(m_stream, "tolvan-remote: signed in as %s\n", qPrintable(signedIn.second));
    std::fflush(m_stream);
}

}  // namespace tolvan::shell
