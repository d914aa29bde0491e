#pragma once

namespace tolvan::protocol::topic {

// The topics of a session's messages between controller and host: the media room's data topics
// and the direct tunnel's message labels alike. Each carries one MessageEnvelope in JSON.
inline constexpr char screenReceived[] = "screen.received";               // controller: a decoded frame
inline constexpr char screenStillDisplayed[] = "screen.still-displayed";  // controller, tunnel only
inline constexpr char systemAction[] = "system.action";                   // both ways
inline constexpr char displaySelect[] = "display.select";                 // controller
inline constexpr char displayState[] = "display.state";                   // host
inline constexpr char controllerProfile[] = "controller.profile";         // controller
inline constexpr char clipboardCommand[] = "clipboard.command";           // controller
inline constexpr char clipboardResult[] = "clipboard.result";             // host, room only
inline constexpr char inputLossy[] = "input.lossy";                       // controller: input sent unreliable
inline constexpr char controlReliable[] = "control.reliable";             // controller: input sent reliable

}  // namespace tolvan::protocol::topic
