#pragma once
#include <set>
#include <string>

namespace tolvan::tunnel {

// Which of the peer's ICE candidates the connection checks at once, and which only once those have
// had their chance. The controlling agent nominates a working pair only when no pair of higher
// priority is still being checked, and a pair that cannot work is checked for about 2 s before it
// fails: behind two NATs, the peer's host candidates on its private network and the TCP candidates
// held the connection for that long. So the peer's UDP candidates go at once, its host candidates
// on a private address only while both sides show the same public address (one network behind one
// NAT), and the rest wait; the tunnel adds them if the connection has not come up meanwhile.
// Candidates are SDP candidate lines ("candidate:1 1 UDP 2015363327 10.2.0.2 38289 typ host").
class RemoteCandidatePolicy {
public:
    // This side's own candidate: a server-reflexive one shows this side's public address.
    void noteLocal(const std::string &candidate);
    // Whether the peer's candidate is checked at once; a server-reflexive one shows the peer's
    // public address. A line that is no candidate is not held back.
    bool checkAtOnce(const std::string &candidate);
    void clear();

private:
    bool sameNetwork() const;

    std::set<std::string> m_localPublic;
    std::set<std::string> m_remotePublic;
};

}  // namespace tolvan::tunnel
