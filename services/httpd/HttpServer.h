#pragma once
#include "httpd/HttpConnection.h"
#include "httpd/HttpLimits.h"
#include "httpd/TlsServerContext.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QTcpSocket;

namespace tolvan::httpd {

// Accepts connections on one address and hands every request to one handler, over HTTP or,
// with a TLS context, HTTPS. At the connection limit or the process's descriptor limit the
// connection that has waited longest for a request is closed to admit the new one; when none
// waits, accepting pauses until a connection closes (or, for descriptors, a second passes), so
// the server never spins on a failing accept. A server that bounds the connections of each
// peer address shares its limit among them instead: there a new connection from an address that
// holds fewer than another takes one of that address's. Main thread only.
class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(HttpHandler handler, HttpLimits limits = {}, std::shared_ptr<const TlsServerContext> tls = {},
                        QObject *parent = nullptr);
    ~HttpServer() override;

    // Port 0 takes a free port; serverPort() tells which. False with errorString() on failure.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_error; }
    std::size_t connectionCount() const { return m_connections.size(); }
    // Peers that the bound of connections per address does not count: proxies that carry many
    // clients, which they bound themselves.
    void setUnboundedAddresses(std::vector<std::string> addresses) { m_unbounded = std::move(addresses); }
    // Serves a connection accepted elsewhere, under this server's limits: takes over its
    // descriptor and the bytes it has read already, and deletes the socket.
    void handleConnection(QTcpSocket *socket);

private:
    void serve(int descriptor, std::string alreadyReceived);
    void acceptPending();
    bool connectionWaits() const;
    // Closes the connection (of `address` only, when given) that has waited longest for a request.
    bool closeLongestIdle(const std::string *address = nullptr);
    // Closes the connection (of `address` only, when given; idle ones only, when `idleOnly`) that
    // has been in its request, or waited for one, longest.
    bool closeLongest(const std::string *address, bool idleOnly);
    // Whether a new connection of `address` may be served, making room for it as the bounds say.
    bool admitFrom(const std::string &address);
    bool isUnbounded(const std::string &address) const;
    std::size_t connectionsOf(const std::string &address) const;
    void pauseAccepting(bool retryLater);
    void resumeAccepting();
    void onClosed(HttpConnection *connection);

    HttpHandler m_handler;
    HttpLimits m_limits;
    std::shared_ptr<const TlsServerContext> m_tls;
    int m_fd = -1;
    quint16 m_port = 0;
    QString m_error;
    std::unique_ptr<QSocketNotifier> m_acceptable;
    QTimer m_retry;
    QTimer m_trim;
    std::unordered_set<HttpConnection *> m_connections;  // children of this server
    std::unordered_map<std::string, std::size_t> m_addressConnections;  // open connections by peer address
    std::vector<std::string> m_unbounded;
};

}  // namespace tolvan::httpd
