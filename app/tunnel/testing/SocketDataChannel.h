#pragma once
#include "tunnel/DirectDataChannel.h"

#include <QObject>
#include <QTcpSocket>

#include <memory>

namespace tolvan::tunnel {

// A data channel over a connected TCP socket, for tests that run the two ends of a tunnel in
// two processes without WebRTC: each message is a 4-byte big-endian length and its bytes. The
// buffered amount is what the socket has not sent yet. Open while the socket is connected.
class SocketDataChannel : public QObject, public DirectDataChannel {
public:
    explicit SocketDataChannel(std::unique_ptr<QTcpSocket> socket);
    ~SocketDataChannel() override;

    ReadyState readyState() const override;
    std::uint64_t bufferedAmount() const override;
    bool send(const QByteArray &message) override;
    void setDelegate(DirectDataChannelDelegate *delegate) override;

private:
    void onReadable();

    std::unique_ptr<QTcpSocket> m_socket;
    DirectDataChannelDelegate *m_delegate = nullptr;
    QByteArray m_in;
};

}  // namespace tolvan::tunnel
