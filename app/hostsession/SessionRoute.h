#pragma once

namespace tolvan::hostsession {

// How a session reaches its controller: the screen as a track of the host's media room and the
// messages as room data, or both over the direct peer tunnel. Fixed when the session connects.
enum class SessionRoute { room, direct };

}  // namespace tolvan::hostsession
