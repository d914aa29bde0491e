#pragma once
#include "identity/RestIdentityClient.h"

#include <QProcess>
#include <QString>

#include <memory>

namespace tolvan::identity {

// The official emulator of the identity service (the auth emulator of npm's firebase-tools, which
// scripts/bootstrap installs) as a child process for tests: on free loopback ports, with its
// configuration, home and temporary files in `workDir`, for one demo project, offline. It must
// run in a network namespace with loopback only (scripts/netns-run), because the emulator's
// command line tries to reach the internet at start; the constructor refuses anything else. The
// constructor returns once the emulator answers and throws std::runtime_error, with its output,
// when it does not start; the destructor ends it by its pid. Main thread, with a QCoreApplication.
class IdentityEmulator {
public:
    IdentityEmulator(QString firebase, QString workDir, QString projectId = QStringLiteral("demo-tolvan"));
    ~IdentityEmulator();
    IdentityEmulator(const IdentityEmulator &) = delete;
    IdentityEmulator &operator=(const IdentityEmulator &) = delete;

    const QString &baseUrl() const { return m_baseUrl; }  // http://127.0.0.1:<port>
    const QString &projectId() const { return m_projectId; }
    // The emulator takes any API key, but none at all is refused as the service refuses it.
    IdentityEndpoints endpoints(const QString &apiKey) const;
    // The emulator's own REST paths ("/emulator/v1/projects/<project>/..."), for tests.
    QString emulatorUrl(const QString &path) const;

private:
    QString m_projectId;
    QString m_baseUrl;
    std::unique_ptr<QProcess> m_process;
};

// Whether this process's network namespace has loopback as its only interface.
bool onlyLoopbackIsReachable();

}  // namespace tolvan::identity
