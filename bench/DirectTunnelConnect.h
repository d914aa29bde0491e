#pragma once
// The connect time of the direct route for the screen benchmark, the product's way: the host's
// and the controller's tunnels from the application's factories, signalled through tolvan-cloud's
// realtime database on loopback, the peers in network namespaces behind two NATs with our STUN
// server between them (root only), the host's screen share of an X display.
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::bench {

// Milliseconds from the controller's connect() to the end of each stage, in order; false, with
// the reason, when the set-up or a stage fails. With `recovery`, the host's router then loses its
// uplink for `dropSeconds` and `recovery` gets the milliseconds from the link's return to the next
// picture decoded over the same tunnel (none when none came within 30 s).
bool measureDirectConnect(const QString &display, std::vector<std::pair<std::string, double>> &stages,
                          std::string &why, std::optional<double> *recovery = nullptr, double dropSeconds = 3);

}  // namespace tolvan::bench
