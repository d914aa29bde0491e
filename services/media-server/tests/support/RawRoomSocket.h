#pragma once
#include "media/RoomServerMessage.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::mediaserver::testing {

// A client's WebSocket frame: FIN set, the given opcode, the payload masked.
std::string maskedFrame(std::uint8_t opcode, const std::string &payload);
// The opening handshake request of the room endpoint.
std::string handshakeRequest(std::uint16_t port);

// A WebSocket to the room endpoint on 127.0.0.1 written by hand, for what the room client never
// does: sending messages of its own making, and not reading at all (a slow subscriber). Blocking;
// answers pings while it reads. Throws std::runtime_error when the connection cannot be made.
class RawRoomSocket {
public:
    struct Message {
        bool binary = false;
        std::string payload;
    };

    // `receiveBufferBytes` above 0 shrinks the kernel's receive buffer, for a reader that stalls.
    explicit RawRoomSocket(std::uint16_t port, int receiveBufferBytes = 0);
    ~RawRoomSocket();
    RawRoomSocket(const RawRoomSocket &) = delete;
    RawRoomSocket &operator=(const RawRoomSocket &) = delete;

    void sendText(const std::string &text);
    void sendBinary(const std::string &bytes);
    // Bytes as they are, such as a frame cut short; stops when the server closes.
    void sendRaw(const std::string &bytes);
    // The next text or binary message; none when the deadline passes or the connection ends.
    std::optional<Message> read(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The next server text message, skipping binary ones; none as for read().
    std::optional<protocol::RoomServerMessage> readServerMessage(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Joins with `token` and yields the answer (joined or refused).
    std::optional<protocol::RoomServerMessage> join(const std::string &token);
    // Publishes a 1920x1080 screen track of 30 fps and yields its sid; none when no answer came.
    std::optional<std::string> publishScreenTrack();
    bool isClosed() const { return m_closed; }

private:
    void sendFrame(std::uint8_t opcode, const std::string &payload);
    bool fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::string m_buffer;
    bool m_closed = false;
};

}  // namespace tolvan::mediaserver::testing
