#include "tunnel/RemoteCandidatePolicy.h"

#include <QHostAddress>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sstream>
#include <vector>

namespace tolvan::tunnel {
namespace {

struct Candidate {
    std::string transport;  // upper case: "UDP", "TCP"
    std::string address;
    std::string type;       // "host", "srflx", "prflx", "relay"
};

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...".
std::optional<Candidate> parse(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; fields.size() < 8 && in >> field;) fields.push_back(field);
    if (fields.size() < 8 || !fields[0].starts_with("candidate:") || fields[6] != "typ") return std::nullopt;
    std::string transport = fields[2];
    std::transform(transport.begin(), transport.end(), transport.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return Candidate{transport, fields[4], fields[7]};
}

// An address that only its own network reaches: the private and shared ranges, link-local
// addresses, unique local IPv6 and the names a peer gives for a hidden address.
bool isPrivate(const std::string &text) {
    const QHostAddress address(QString::fromStdString(text));
    if (address.isNull()) return true;  // a host name, for example an mDNS ".local" one
    static const std::array kRanges{"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                    "169.254.0.0/16", "fc00::/7",      "fe80::/10"};
    return std::any_of(kRanges.begin(), kRanges.end(), [&](const char *range) {
        const auto subnet = QHostAddress::parseSubnet(QString::fromLatin1(range));
        return address.isInSubnet(subnet);
    });
}

}  // namespace

void RemoteCandidatePolicy::noteLocal(const std::string &candidate) {
    const auto parsed = parse(candidate);
    if (parsed && parsed->type == "srflx") m_localPublic.insert(parsed->address);
}

bool RemoteCandidatePolicy::checkAtOnce(const std::string &candidate) {
    const auto parsed = parse(candidate);
    if (!parsed) return true;
    if (parsed->type == "srflx") m_remotePublic.insert(parsed->address);
    if (parsed->transport != "UDP") return false;
    if (parsed->type != "host" || !isPrivate(parsed->address)) return true;
    return sameNetwork();
}

void RemoteCandidatePolicy::clear() {
    m_localPublic.clear();
    m_remotePublic.clear();
}

bool RemoteCandidatePolicy::sameNetwork() const {
    return std::any_of(m_remotePublic.begin(), m_remotePublic.end(),
                       [&](const std::string &address) { return m_localPublic.contains(address); });
}

}  // namespace tolvan::tunnel
