#pragma once
#include <exception>
#include <string>

namespace tolvan::room {

// A failure of the media room client, with the fixed text a user is shown. A stop of the
// caller's token is not among them: that is async::Cancelled.
class RoomError : public std::exception {
public:
    enum class Case {
        invalidUrl,      // not a ws:// or wss:// URL
        cannotConnect,   // the server could not be reached, or it refused the WebSocket
        timedOut,        // the join was not answered in time
        unauthorized,    // the server refused the access token
        notConnected,    // the room is not joined, or is reconnecting
        notPermitted,    // the access token does not grant this
        tooLarge,        // the data is larger than a room message may be
        replaced,        // a newer connection joined with the same identity
        removed,         // the server removed this participant
        connectionLost,  // the connection dropped and could not be resumed
        serverClosed,    // the server ended the connection (it stopped, or the room closed)
        protocolError,   // the server sent what this client cannot read
        unsupportedCodec,  // a track's frames are in a codec this client cannot decode
    };

    // `detail` is for logs (never a token); the user sees userText().
    explicit RoomError(Case c, std::string detail = {});

    Case errorCase() const { return m_case; }
    const std::string &detail() const { return m_detail; }
    const char *userText() const { return textOf(m_case); }
    const char *what() const noexcept override { return textOf(m_case); }

    static const char *textOf(Case c);

private:
    Case m_case;
    std::string m_detail;
};

}  // namespace tolvan::room
