#include "webauth/CallbackServer.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::webauth {
namespace {

Q_LOGGING_CATEGORY(webauthLog, "tolvan.webauth")

constexpr qsizetype kMaxUrlBytes = 64 * 1024;
constexpr int kForwardTimeoutMs = 5000;

// The uid of the process at the other end of a connected local socket, or -1.
qint64 peerUid(QLocalSocket *socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return credentials.uid;
}

}  // namespace

QString runtimeSocketFolder() {
    const auto runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) return {};
    const auto folder = runtime + QStringLiteral("/tolvan-remote");
    const auto native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat info{};
    // Only a real folder of ours that nobody else can enter.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        return {};
    return folder;
}

QString callbackSocketPath() {
    const auto folder = runtimeSocketFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/webauth-callback");
}

CallbackServer::CallbackServer(QString socketPath, QObject *parent)
    : QObject(parent), m_path(std::move(socketPath)), m_server(std::make_unique<QLocalServer>()) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &CallbackServer::accept);
}

CallbackServer::~CallbackServer() = default;

bool CallbackServer::listen() {
    if (m_path.isEmpty()) return false;
    // Qt puts a user-only socket in place by renaming it over the path, which would silently take
    // the socket of a running instance: ask first. A file nobody answers on is left from a crash.
    if (QFileInfo::exists(m_path)) {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(1000)) return false;
        QLocalServer::removeServer(m_path);
    }
    return m_server->listen(m_path);
}

quint64 CallbackServer::expect(QString scheme, Receiver receiver) {
    m_scheme = std::move(scheme);
    m_receiver = std::move(receiver);
    return ++m_ticket;
}

void CallbackServer::forget(quint64 ticket) {
    if (ticket != m_ticket) return;
    m_scheme.clear();
    m_receiver = nullptr;
}

void CallbackServer::accept() {
    while (auto *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (peerUid(socket) != static_cast<qint64>(::geteuid())) {
            qCWarning(webauthLog, "Refused a callback hand-over from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        read(socket);
    }
}

// One line per connection; the connection is closed once it is there or too long.
void CallbackServer::read(QLocalSocket *socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxUrlBytes) socket->abort();
        return;
    }
    const auto line = socket->readLine(kMaxUrlBytes).trimmed();
    socket->write("ok\n");
    socket->disconnectFromServer();
    deliver(line);
}

void CallbackServer::deliver(const QByteArray &line) {
    const auto url = QUrl::fromEncoded(line, QUrl::StrictMode);
    if (!url.isValid() || !m_receiver || url.scheme().compare(m_scheme, Qt::CaseInsensitive) != 0) {
        qCInfo(webauthLog, "Ignored a callback URL that no authorisation waits for");
        return;
    }
    const auto receiver = std::exchange(m_receiver, nullptr);
    m_scheme.clear();
    receiver(url);
    emit urlReceived();
}

bool forwardCallback(const QString &socketPath, const QUrl &url) {
    if (socketPath.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kForwardTimeoutMs)) return false;
    socket.write(url.toEncoded() + '\n');
    if (!socket.waitForBytesWritten(kForwardTimeoutMs)) return false;
    // The server answers once it has read the line.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kForwardTimeoutMs)) return false;
    return socket.readLine().trimmed() == "ok";
}

std::optional<int> forwardCallbackArgument(const QStringList &arguments, const QString &scheme) {
    for (const auto &argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().compare(scheme, Qt::CaseInsensitive) != 0) continue;
        if (forwardCallback(callbackSocketPath(), url)) return 0;
        qCWarning(webauthLog, "No running instance took the authorisation callback");
        return 1;
    }
    return std::nullopt;
}

}  // namespace tolvan::webauth
