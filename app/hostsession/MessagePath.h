#pragma once

namespace tolvan::hostsession {

// The way a controller's message reached the host: as data of the session's media room, or over
// the direct peer tunnel.
enum class MessagePath { room, tunnel };

}  // namespace tolvan::hostsession
