#pragma once
#include <sys/types.h>

#include <optional>

namespace tolvan::net {

// The user id that owns the other end of an accepted TCP connection over IPv4 loopback, read
// from the kernel's socket table (sock_diag). TCP has no SO_PEERCRED; both ends live on this
// machine, so the kernel knows the owner of the connecting socket. None when the peer is not
// on this machine's loopback or the kernel does not tell.
std::optional<uid_t> loopbackPeerUid(int connectedDescriptor);

}  // namespace tolvan::net
