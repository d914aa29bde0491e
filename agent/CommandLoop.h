#pragma once
#include "core/JsonCodec.h"

namespace tolvan::agent {

class HostServices;

// Writes one reply: compact JSON and a line feed, in a single write.
void writeReply(int fd, const protocol::Json &reply);

// Serves the application's requests on `input` until it ends, answering each on `output` before
// reading the next; then stops every server. Writes the ready line first. Never fails.
void runCommandLoop(HostServices &services, int input, int output);

}  // namespace tolvan::agent
