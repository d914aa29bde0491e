#include "testing/LocalCloud.h"

#include "async/ProcessLines.h"
#include "async/testing/RunTask.h"

#include <QFile>

#include <stdexcept>

namespace tolvan::cloud {

LocalCloud::LocalCloud(QString dataDir, QString issuer, QString audience, QStringList extraArguments)
    : m_dataDir(std::move(dataDir)),
      m_issuer(std::move(issuer)),
      m_audience(std::move(audience)),
      m_extraArguments(std::move(extraArguments)) {
    start();
}

LocalCloud::~LocalCloud() { stop(); }

void LocalCloud::restart() {
    stop();
    start();
}

QSslCertificate LocalCloud::caCertificate() const {
    QFile file(m_dataDir + "/tls/ca.pem");
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no CA of the local cloud");
    return QSslCertificate(file.readAll());
}

void LocalCloud::start() {
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(TOLVAN_CLOUD_EXECUTABLE),
                     QStringList{"--data-dir", m_dataDir, "--port", "0", "--issuer", m_issuer, "--audience", m_audience,
                                 "--api-key", apiKey(), "--serve-outbox"} +
                         m_extraArguments);
    const auto line = async::runTask(async::readLine({}, *m_process));
    const QByteArray prefix = "tolvan-cloud listening on ";
    if (!line || !line->startsWith(prefix)) throw std::runtime_error("tolvan-cloud did not start");
    m_baseUrl = QString::fromUtf8(line->mid(prefix.size()));
}

void LocalCloud::stop() {
    if (!m_process) return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) m_process->kill();
    m_process->waitForFinished();
    m_process.reset();
}

}  // namespace tolvan::cloud
