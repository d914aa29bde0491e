/*
 * Makes real TCP connections on loopback and checks which user the other end is said to belong to.
 * A second user is played by a forked child that drops root, connects and stays connected until
 * the parent has asked.
 */
#include "net/LoopbackPeerUid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvan::net {
namespace {

constexpr uid_t kNobody = 65534;

// Port 0 at bind lets the system choose; getsockname then puts the chosen port into `address` for
// connectTo.
struct Listener {
    int fd = -1;
    sockaddr_in address{};
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
    }
    ~Listener() { ::close(fd); }
};

int connectTo(const sockaddr_in &address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(LoopbackPeerUid, IsTheOwnerOfTheConnectingSocket) {
    Listener listener;
    const int client = connectTo(listener.address);
    ASSERT_GE(client, 0);
    // The kernel completes the handshake from the listen queue, so connect could return before
    // this accept.
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(loopbackPeerUid(accepted), ::getuid());
    // The connecting side's peer is the listener's socket, owned by us too.
    EXPECT_EQ(loopbackPeerUid(client), ::getuid());
    ::close(accepted);
    ::close(client);
}

TEST(LoopbackPeerUid, TellsAnotherUsersConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    // The pipe carries no data: the child's read returns when the parent closes the write end,
    // which needs the child to have closed its own copy.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. _exit
        // keeps the child out of the test runner's own teardown.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        const int fd = connectTo(listener.address);
        char done = 0;
        ::close(ready[1]);
        (void)::read(ready[0], &done, 1);  // holds the connection until the parent has looked
        ::_exit(fd >= 0 ? 0 : 3);
    }
    ::close(ready[0]);
    const int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(loopbackPeerUid(accepted), kNobody);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(accepted);
}

TEST(LoopbackPeerUid, NoneForADescriptorThatIsNoConnection) {
    Listener listener;
    // A listening socket has a local address but no peer, so getpeername fails.
    EXPECT_FALSE(loopbackPeerUid(listener.fd));
    EXPECT_FALSE(loopbackPeerUid(-1));
}

}  // namespace
}  // namespace tolvan::net
