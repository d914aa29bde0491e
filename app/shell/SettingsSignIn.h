#pragma once
#include "account/AccountSessionModel.h"
#include "async/Clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdio>
#include <stop_token>

namespace tolvan::shell {

// Signs the account of the settings in (the local run's way in until a sign-in panel exists).
// Each failure is written to a stream, as the host's state lines are: "sign-in failed: <text>";
// while the failure may pass by itself (no connection, too many attempts, a fault of the
// service) the sign-in is tried again after the host's retry ladder of 2, 5, 15, 30, then every
// 60 seconds, and the line says so. A refused password, an unverified address or a setting that
// is wrong end it. Main thread only.
class SettingsSignIn {
public:
    // `account` and `clock` must outlive this; `stream` is standard error in the application.
    SettingsSignIn(account::AccountSessionModel &account, async::Clock &clock, std::FILE *stream)
        : m_account(account), m_clock(clock), m_stream(stream) {}

    // Ends once the account is signed in, on a failure that trying again does not mend, or with
    // Cancelled.
    QCoro::Task<> run(std::stop_token stop, QString email, QString password);

private:
    account::AccountSessionModel &m_account;
    async::Clock &m_clock;
    std::FILE *m_stream;
};

}  // namespace tolvan::shell
