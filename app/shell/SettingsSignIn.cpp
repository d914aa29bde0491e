#include "shell/SettingsSignIn.h"

#include "async/Cancelled.h"
#include "host/HostStartupPipeline.h"

#include <algorithm>

namespace tolvan::shell {

QCoro::Task<> SettingsSignIn::run(std::stop_token stop, QString email, QString password) {
    const auto &delays = host::HostStartupPipeline::kRetryDelays;
    for (std::size_t failures = 0;; ++failures) {
        m_account.signIn(email, password);
        co_await m_account.idle(stop);
        if (stop.stop_requested()) throw async::Cancelled();
        const auto error = m_account.errorMessage().value();
        if (m_account.userID().value() || !error) co_return;
        if (!m_account.errorMayPass()) {
            std::fprintf(m_stream, "tolvan-remote: sign-in failed: %s\n", qPrintable(*error));
            std::fflush(m_stream);
            co_return;
        }
        const auto delay = delays[std::min(failures, delays.size() - 1)];
        std::fprintf(m_stream, "tolvan-remote: sign-in failed: %s Retrying automatically in %lld seconds.\n",
                     qPrintable(*error), static_cast<long long>(delay.count()));
        std::fflush(m_stream);
        co_await m_clock.sleepFor(stop, delay);
    }
}

}  // namespace tolvan::shell
