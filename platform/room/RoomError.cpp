/*
 * Turns a failure case and an optional log detail into an exception, and maps each case to one
 * fixed sentence. Both userText() and what() go through textOf(), so the wording does not depend
 * on how the error is caught, and the detail stays out of it.
 */
#include "room/RoomError.h"

namespace tolvan::room {

RoomError::RoomError(Case c, std::string detail) : m_case(c), m_detail(std::move(detail)) {}

// The texts are string literals, so the pointer outlives the error object and what() can return it
// without allocating.
const char *RoomError::textOf(Case c) {
    switch (c) {
        case Case::invalidUrl:
            return "The media server address is not valid.";
        case Case::cannotConnect:
            return "The media server could not be reached.";
        case Case::timedOut:
            return "The media server did not answer in time.";
        case Case::unauthorized:
            return "The media server refused the access token.";
        case Case::notConnected:
            return "The media room is not connected.";
        case Case::notPermitted:
            return "The access token does not allow this in the media room.";
        case Case::tooLarge:
            return "The message is too large for the media room.";
        case Case::replaced:
            return "Another connection joined the media room with the same identity.";
        case Case::removed:
            return "The media server removed this device from the room.";
        case Case::connectionLost:
            return "The connection to the media server was lost.";
        case Case::serverClosed:
            return "The media server closed the connection.";
        case Case::protocolError:
            return "The media server sent a message that could not be read.";
        case Case::unsupportedCodec:
            return "The other computer sends its screen in a video format that this computer cannot show.";
    }
    // Reached only by a value that is none of the enumerators, as each of those returns above.
    return "The media room failed.";
}

}  // namespace tolvan::room
