/*
 * Carries a callback URL from a second process to the receiver waiting in the first, over a Unix
 * socket in the user's runtime directory. forwardCallbackArgument() picks the URL from the
 * arguments and forwardCallback() sends it as one line, then waits for "ok". On the listening side
 * accept() checks the peer's user, read() gathers the line and deliver() hands the URL to the
 * receiver if the scheme fits. The server keeps one receiver at a time, known by a ticket that
 * rises with each expect(). Nothing arrives until listen() has returned `started`.
 */
#include "webauth/CallbackServer.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvan::webauth {
namespace {

Q_LOGGING_CATEGORY(webauthLog, "tolvan.webauth")

constexpr qsizetype kMaxUrlBytes = 64 * 1024;
// Applies to each single wait in forwardCallback(), not to the exchange as a whole.
constexpr int kForwardTimeoutMs = 5000;

// The uid of the process at the other end of a connected local socket, or -1.
qint64 peerUid(QLocalSocket *socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials as they were at connect time; nothing the peer sends
    // has a part in them.
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    // A uid is an unsigned 32-bit number, so in a qint64 no real one equals the -1 of a failure.
    return credentials.uid;
}

}  // namespace

// Makes the folder if it is missing, then checks what is there, whoever made it. Each failed check
// names its reason through `tell`, which returns the empty string.
QString runtimeSocketFolder(QString *problem) {
    const auto tell = [problem](const QString &text) {
        if (problem) *problem = text;
        return QString();
    };
    const auto runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) return tell(QStringLiteral("the user has no runtime directory (XDG_RUNTIME_DIR)"));
    const auto folder = runtime + QStringLiteral("/tolvan-remote");
    const auto native = QFile::encodeName(folder);
    // A folder left by an earlier run is the usual case, so EEXIST is no failure; the checks below
    // decide whether it will do.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return tell(QStringLiteral("%1 cannot be made: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    // lstat() looks at a symbolic link itself, not its target, so a link in the folder's place
    // fails the S_ISDIR test.
    struct stat info{};
    // Only a real folder of ours that nobody else can enter.
    if (::lstat(native.constData(), &info) != 0)
        return tell(QStringLiteral("%1 cannot be read: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISDIR(info.st_mode)) return tell(QStringLiteral("%1 is not a folder").arg(folder));
    if (info.st_uid != ::geteuid())
        return tell(QStringLiteral("%1 belongs to user %2, not to this one").arg(folder).arg(info.st_uid));
    // The mask covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0. The
    // message prints the mode as four octal digits.
    if ((info.st_mode & 077) != 0)
        return tell(QStringLiteral("%1 has mode %2; it must be 0700, open to its owner only")
                        .arg(folder, QString::number(info.st_mode & 07777, 8).rightJustified(4, '0')));
    return folder;
}

QString callbackSocketPath(QString *problem) {
    const auto folder = runtimeSocketFolder(problem);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/webauth-callback");
}

CallbackServer::CallbackServer(QString socketPath, QObject *parent)
    : QObject(parent), m_path(std::move(socketPath)), m_server(std::make_unique<QLocalServer>()) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &CallbackServer::accept);
}

CallbackServer::~CallbackServer() = default;

CallbackServer::Listening CallbackServer::listen() {
    m_failure.clear();
    const auto fail = [this](const QString &text) {
        m_failure = text;
        return Listening::failed;
    };
    if (m_path.isEmpty()) {
        // The constructor was given only an empty path, so the folder is checked again to learn
        // why. This first text remains if the check passes this time.
        QString problem = QStringLiteral("its folder cannot be made safe");
        (void)runtimeSocketFolder(&problem);
        return fail(QStringLiteral("the callback socket cannot be made: %1").arg(problem));
    }
    // The limit counts encoded bytes, not characters, and includes the closing zero. On Linux the
    // field has 108 bytes, so a path of 107 fits and one of 108 does not.
    if (QFile::encodeName(m_path).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return fail(QStringLiteral("the callback socket %1 cannot be made: its path is longer than the %2 bytes a "
                                   "local socket's path may have")
                        .arg(m_path)
                        .arg(sizeof(sockaddr_un::sun_path) - 1));
    // Qt puts a user-only socket in place by renaming it over the path, which would silently take
    // the socket of a running instance: ask first. A file nobody answers on is left from a crash.
    if (QFileInfo::exists(m_path)) {
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(1000)) return Listening::anotherInstance;
        QLocalServer::removeServer(m_path);
    }
    if (!m_server->listen(m_path))
        return fail(QStringLiteral("the callback socket %1 cannot be made: %2").arg(m_path, m_server->errorString()));
    return Listening::started;
}

// An earlier receiver is dropped without being told; whoever registered it must end its own wait.
// Tickets start at 1.
quint64 CallbackServer::expect(QString scheme, Receiver receiver) {
    m_scheme = std::move(scheme);
    m_receiver = std::move(receiver);
    return ++m_ticket;
}

void CallbackServer::forget(quint64 ticket) {
    // After two calls of expect(), forget(1) returns here and receiver 2 goes on waiting.
    if (ticket != m_ticket) return;
    m_scheme.clear();
    m_receiver = nullptr;
}

void CallbackServer::accept() {
    // One signal may stand for several connections, so all pending ones are taken.
    while (auto *socket = m_server->nextPendingConnection()) {
        // The server would otherwise keep each closed socket until it is destroyed itself.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (peerUid(socket) != static_cast<qint64>(::geteuid())) {
            qCWarning(webauthLog, "Refused a callback hand-over from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // The line may have come before readyRead was connected, and then no further signal need
        // follow, so the socket is read once by hand.
        read(socket);
    }
}

// One line per connection; the connection is closed once it is there or too long.
void CallbackServer::read(QLocalSocket *socket) {
    // An unfinished line stays in the socket's buffer for the next readyRead. The size check keeps
    // a peer that sends no newline from growing it without end.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxUrlBytes) socket->abort();
        return;
    }
    const auto line = socket->readLine(kMaxUrlBytes).trimmed();
    // "ok" says that the line was read, not that a receiver took it: it goes out before deliver()
    // looks at the URL. Disconnecting still lets the pending answer be written.
    socket->write("ok\n");
    socket->disconnectFromServer();
    deliver(line);
}

void CallbackServer::deliver(const QByteArray &line) {
    const auto url = QUrl::fromEncoded(line, QUrl::StrictMode);
    // A URL of another scheme leaves the receiver waiting for its own.
    if (!url.isValid() || !m_receiver || url.scheme().compare(m_scheme, Qt::CaseInsensitive) != 0) {
        qCInfo(webauthLog, "Ignored a callback URL that no authorisation waits for");
        return;
    }
    // The receiver is taken out before it is called, so it may call expect() for a further URL
    // without having that registration cleared afterwards.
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
    // The newline ends the line that read() waits for. The encoded form holds none itself, as
    // control characters are percent-encoded.
    socket.write(url.toEncoded() + '\n');
    if (!socket.waitForBytesWritten(kForwardTimeoutMs)) return false;
    // The server answers once it has read the line.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kForwardTimeoutMs)) return false;
    return socket.readLine().trimmed() == "ok";
}

// The first argument of the scheme settles the matter: 0 when it was handed over, 1 when no
// instance took it. Later arguments are not looked at, and with no match the caller goes on as an
// ordinary start.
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
