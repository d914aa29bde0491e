#pragma once
#include "RoomServer.h"
#include "httpd/HttpConnection.h"

namespace tolvan::mediaserver {

// The test-only control of the room server, served on a loopback port only when the command line
// asks for it (never by the agent). Paths name a room and a participant's identity, each one
// percent-encoded path segment:
//   GET  /rooms/<room>/participants/<identity>        what the server holds for it (JSON)
//   POST /rooms/<room>/participants/<identity>/kick   removes it, telling it so
//   POST /rooms/<room>/participants/<identity>/drop   cuts its connection; {"resumable": false}
//                                                     also forgets it
//   POST /rooms/<room>/participants/<identity>/media  {"paused": true|false}: its video frames
// An unknown participant is 404.
httpd::HttpHandler testControlHandler(RoomServer &rooms);

}  // namespace tolvan::mediaserver
