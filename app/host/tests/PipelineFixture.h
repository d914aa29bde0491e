#pragma once
#include "HostFixture.h"

#include "host/HostStartupPipeline.h"
#include "host/testing/RecordingPublicRoute.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QEventLoop>
#include <QString>
#include <QThread>

#include <optional>
#include <ostream>

#include <chrono>
#include <string>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace tolvan::host::testing {

inline const QString kReady = QStringLiteral("Ready. Open Tolvan Remote on a signed-in device.");
inline const QString kReadyForDirectPeer = QStringLiteral("Ready for a direct peer connection.");

// A host model that runs the real start-up pipeline on doubles: the router maps to the public
// route of a TLS test server on loopback (whose CA the HTTP client trusts), the local control
// plane and the account service answer every call with success unless a test scripts otherwise,
// and the public route of the host services records its calls. The user "user-a" is signed in
// with kInstallationA in memory; start() begins hosting.
class PipelineFixture : public HostFixture {
protected:
    PipelineFixture();

    HostStartupPipeline &startup() { return *m_startup; }
    // Starts hosting for "user-a" and runs until the first pass has waited for the first time.
    void start();
    // Runs the loop, moving virtual time on in small steps while nothing happens, until
    // `condition` holds.
    template <class Condition>
    void runUntilAdvancing(Condition condition, std::chrono::milliseconds step = std::chrono::milliseconds(10));
    // Until the pass has shown "Ready" for the `n`th time and waits for its next pass.
    void untilReady(int n);
    int readyCount() const;
    // How many log messages contain `text`.
    int logCount(const std::string &text) const;
    // The local control plane's status requests so far.
    std::vector<http::CapturedRequest> localStatusRequests() const;

    http::TestCertificateAuthority ca;
    http::HttpTestServer publicServer{clock, ca};
    RecordingPublicRoute route;
    std::vector<QString> messages;  // every statusMessage assignment in order
    // Answers of the servers that the handlers give unless a test sets them.
    http::ScriptedResponse localStatus = http::ScriptedResponse::json(200, "{}");
    http::ScriptedResponse publicStatus = http::ScriptedResponse::json(200, "{}");

private:
    HostStartupPipeline *m_startup = nullptr;
    async::Subscription m_messages;
};

template <class Condition>
void PipelineFixture::runUntilAdvancing(Condition condition, std::chrono::milliseconds step) {
    // Time moves on only while the loop stays idle, so that answers on loopback come first.
    for (int idle = 0; idle < 20000 && !condition();) {
        QEventLoop loop;
        if (loop.processEvents(QEventLoop::AllEvents)) continue;
        QThread::usleep(300);
        if (loop.processEvents(QEventLoop::AllEvents) || condition()) continue;
        clock.advance(step);
        ++idle;
    }
    ASSERT_TRUE(condition());
}

}  // namespace tolvan::host::testing
