/*
 * Runs pebble as a child process for as long as the object lives. The constructor makes a
 * throwaway CA and a listener certificate, writes them with the configuration into a temporary
 * directory, starts pebble there and reads its output until the ACME directory is announced. Later
 * requests to the management API use that same CA as their trust root. The destructor ends the
 * process before the members, and with them the directory, are destroyed.
 */
#include "PebbleCA.h"

#include "async/ProcessLines.h"
#include "async/testing/RunTask.h"
#include "async/SystemClock.h"
#include "http/LoopbackCertificates.h"
#include "http/NetworkHttpClient.h"

#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>


namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;

// Comparing the count also turns a partial write into a failure.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

PebbleCA::PebbleCA() {
    const auto ca = http::makeCertificateAuthority("pebble listener test CA", 24h);
    const auto server = http::issueLoopbackServerCertificate(ca, 2, 24h);
    m_listenerRoot = QSslCertificate(ca.certificate, QSsl::Pem);
    // The file names are relative and resolve against the working directory set below. The two
    // listen addresses must agree with directoryURL() and managementURL().
    const QByteArray config = R"({"pebble":{"listenAddress":"127.0.0.1:14000",)"
                              R"("managementListenAddress":"127.0.0.1:15000",)"
                              R"("certificate":"listener.pem","privateKey":"listener-key.pem",)"
                              R"("httpPort":8081,"tlsPort":8443,"ocspResponderURL":"",)"
                              R"("externalAccountBindingRequired":false}})";
    if (!writeFile(listenerRootFile(), ca.certificate) ||
        !writeFile(m_dir.filePath(QStringLiteral("listener.pem")), server.certificate) ||
        !writeFile(m_dir.filePath(QStringLiteral("listener-key.pem")), server.key) ||
        !writeFile(m_dir.filePath(QStringLiteral("pebble.json")), config)) {
        ADD_FAILURE() << "could not write pebble's files";
        return;
    }
    // Starts out empty rather than from the test's own environment, so pebble sees only what is
    // inserted here.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    // No random pauses before validations and no rejected nonces: the run stays short and the
    // same every time. Validation itself is real.
    environment.insert(QStringLiteral("PEBBLE_VA_NOSLEEP"), QStringLiteral("1"));
    environment.insert(QStringLiteral("PEBBLE_WFE_NONCEREJECT"), QStringLiteral("0"));
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(m_dir.path());
    m_process.setProgram(QStringLiteral(TOLVAN_PEBBLE));
    m_process.setArguments({QStringLiteral("-config"), QStringLiteral("pebble.json"), QStringLiteral("-strict=false")});
    m_process.setStandardInputFile(QProcess::nullDevice());
    // With both streams merged, the loop below finds the announcement whichever one pebble writes
    // it to.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    for (;;) {
        const auto line = async::runTask(async::readLine({}, m_process));
        // No line means the output has ended, so the announcement can no longer come.
        if (!line) {
            ADD_FAILURE() << "pebble ended before it served its directory";
            return;
        }
        if (line->contains("ACME directory available")) break;
    }
    // Reached only after the announcement; each earlier return leaves started() false.
    m_started = true;
}

QSslCertificate PebbleCA::issuingRoot() const {
    async::SystemClock clock;
    http::NetworkHttpClient management(clock, {m_listenerRoot});
    http::HttpRequest request;
    request.url = managementURL() + "/roots/0";
    const auto answer = async::runTask(management.send(std::move(request), {}));
    if (answer.status != 200) return QSslCertificate();
    return QSslCertificate(answer.body, QSsl::Pem);
}

PebbleCA::~PebbleCA() {
    // Covers a constructor that returned before the start as well as a pebble that has already
    // ended.
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    // Pebble gets 10 s to end by itself; after the kill, the second wait collects the process.
    if (!m_process.waitForFinished(10'000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

}  // namespace tolvan::hostservices
