#include "support/RawRoomSocket.h"

#include "media/RoomClientMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace tolvan::mediaserver::testing {

RawRoomSocket::RawRoomSocket(std::uint16_t port, int receiveBufferBytes) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    if (receiveBufferBytes > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect");
    }
    const std::string request = handshakeRequest(port);
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("send");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_buffer.find("\r\n\r\n") == std::string::npos) {
        if (!fill(m_buffer.size() + 1, deadline)) throw std::runtime_error("no handshake answer");
    }
    const auto end = m_buffer.find("\r\n\r\n");
    if (m_buffer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + m_buffer.substr(0, end));
    m_buffer.erase(0, end + 4);
}

RawRoomSocket::~RawRoomSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string maskedFrame(std::uint8_t opcode, const std::string &payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    }
    static std::mt19937 random(7);
    const std::uint32_t mask = random();
    const char maskBytes[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    frame.append(maskBytes, 4);
    const std::size_t start = frame.size();
    frame += payload;
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ maskBytes[i % 4]);
    return frame;
}

std::string handshakeRequest(std::uint16_t port) {
    return "GET /room HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

void RawRoomSocket::sendFrame(std::uint8_t opcode, const std::string &payload) { sendRaw(maskedFrame(opcode, payload)); }

void RawRoomSocket::sendRaw(const std::string &frame) {
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t k = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) {
            m_closed = true;
            return;
        }
        sent += static_cast<std::size_t>(k);
    }
}

void RawRoomSocket::sendText(const std::string &text) { sendFrame(0x1, text); }
void RawRoomSocket::sendBinary(const std::string &bytes) { sendFrame(0x2, bytes); }

bool RawRoomSocket::fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    char chunk[65536];
    while (m_buffer.size() < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<RawRoomSocket::Message> RawRoomSocket::read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Message message;
    bool started = false;
    for (;;) {
        if (!fill(2, deadline)) return std::nullopt;
        const auto b0 = static_cast<std::uint8_t>(m_buffer[0]);
        const auto b1 = static_cast<std::uint8_t>(m_buffer[1]);
        std::size_t header = 2;
        std::uint64_t length = b1 & 0x7f;
        if (length == 126) {
            if (!fill(4, deadline)) return std::nullopt;
            length = (std::uint64_t(std::uint8_t(m_buffer[2])) << 8) | std::uint8_t(m_buffer[3]);
            header = 4;
        } else if (length == 127) {
            if (!fill(10, deadline)) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | std::uint8_t(m_buffer[2 + i]);
            header = 10;
        }
        if (!fill(header + length, deadline)) return std::nullopt;
        const std::string payload = m_buffer.substr(header, length);
        m_buffer.erase(0, header + length);
        const std::uint8_t opcode = b0 & 0x0f;
        if (opcode == 0x9) {
            sendFrame(0xA, payload);
            continue;
        }
        if (opcode == 0xA) continue;
        if (opcode == 0x8) {
            m_closed = true;
            return std::nullopt;
        }
        if (!started) {
            message.binary = opcode == 0x2;
            started = true;
        }
        message.payload += payload;
        if (b0 & 0x80) return message;
    }
}

std::optional<protocol::RoomServerMessage> RawRoomSocket::readServerMessage(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = read(std::max(left, std::chrono::milliseconds(1)));
        if (!message) return std::nullopt;
        if (!message->binary) return protocol::RoomServerMessage::read(message->payload);
    }
}

std::optional<protocol::RoomServerMessage> RawRoomSocket::join(const std::string &token) {
    sendText(protocol::RoomClientMessage{protocol::RoomClientMessage::Join{1, token, std::nullopt}}.write());
    return readServerMessage();
}

std::optional<std::string> RawRoomSocket::publishScreenTrack() {
    using protocol::RoomClientMessage;
    sendText(RoomClientMessage{RoomClientMessage::PublishTrack{"c1", "screen-1", protocol::RoomTrackSource::screenShare,
                                                                1920, 1080, 30, "h264"}}
                 .write());
    for (;;) {
        const auto answer = readServerMessage();
        if (!answer) return std::nullopt;
        if (const auto *published = std::get_if<protocol::RoomServerMessage::TrackPublished>(&answer->body)) {
            return published->track.sid;
        }
    }
}

}  // namespace tolvan::mediaserver::testing
