#pragma once
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace tolvan::webauth {

// The folder of the application's local sockets: "tolvan-remote" in the user's runtime
// directory, owner-only. Empty when it cannot be made safe; then `problem`, when given, is told
// why, naming the folder.
QString runtimeSocketFolder(QString *problem = nullptr);
// The socket that callback URLs are handed over on; empty, with `problem` as above, when its
// folder cannot be made safe.
QString callbackSocketPath(QString *problem = nullptr);

// Receives callback URLs that a second invocation of the application forwards over a local
// socket owned by the user. Connections from another user are closed unread; a URL is taken only
// while a receiver waits for its scheme, and handed to that receiver once. URLs are never logged.
// Main thread only.
class CallbackServer : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<void(const QUrl &)>;

    enum class Listening {
        started,
        anotherInstance,  // a running instance answered on the socket
        failed,           // the socket cannot be made: failure() says why
    };

    // An empty `socketPath` is callbackSocketPath() when its folder cannot be made safe.
    explicit CallbackServer(QString socketPath, QObject *parent = nullptr);
    ~CallbackServer() override;

    // Starts listening, unless another running instance answers on the socket.
    Listening listen();
    const QString &socketPath() const { return m_path; }
    // Why the last listen() failed, naming the socket's path; empty unless it failed.
    const QString &failure() const { return m_failure; }

    // The next callback URL of `scheme` goes to `receiver`, which replaces any earlier one.
    // Returns a ticket for forget().
    quint64 expect(QString scheme, Receiver receiver);
    // Stops waiting for the callback of `ticket`; a newer expect() is left alone.
    void forget(quint64 ticket);

signals:
    void urlReceived();  // a URL was handed to a receiver

private:
    void accept();
    void read(QLocalSocket *socket);
    void deliver(const QByteArray &line);

    QString m_path;
    QString m_failure;
    std::unique_ptr<QLocalServer> m_server;
    QString m_scheme;
    Receiver m_receiver;
    quint64 m_ticket = 0;
};

// Hands `url` to the running instance's CallbackServer at `socketPath`, blocking for at most a
// few seconds; false when no instance took it. For the second invocation that the desktop entry
// of the callback scheme starts.
bool forwardCallback(const QString &socketPath, const QUrl &url);

// The second invocation's part of the application entry: when an argument is a URL of `scheme`,
// forwards it to the running instance and yields the exit status; none otherwise.
std::optional<int> forwardCallbackArgument(const QStringList &arguments, const QString &scheme);

}  // namespace tolvan::webauth
