#include "ServiceConfig.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace tolvan::controlplane {
namespace {

std::string variable(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string required(const char *name) {
    std::string value = variable(name);
    if (value.empty()) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

}  // namespace

ServiceConfig ServiceConfig::fromEnvironment() {
    ServiceConfig c;
    if (auto host = variable("HOST"); !host.empty()) c.host = host;
    if (auto port = variable("PORT"); !port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            throw std::runtime_error("PORT is not a port number");
        }
        c.port = static_cast<std::uint16_t>(value);
    }
    c.databasePath = required("DATABASE_PATH");
    c.mediaApiKey = required("LIVEKIT_API_KEY");
    c.mediaApiSecret = required("LIVEKIT_API_SECRET");
    c.pairingHashKey = required("PAIRING_HASH_KEY");
    c.hostRecoveryKey = variable("HOST_RECOVERY_KEY");
    // TOLVAN_REMOTE_HOST_MODE is accepted as the agent passes it; this service only runs in host mode.
    c.identityKeysUrl = TOLVAN_IDENTITY_KEYS_URL;
    c.identityCaFile = TOLVAN_IDENTITY_CA_FILE;
    c.identityIssuer = TOLVAN_IDENTITY_ISSUER;
    c.identityAudience = TOLVAN_IDENTITY_AUDIENCE;
    // Only a directly started service (a test) sees this: the agent passes an exact environment.
    if (auto keys = variable("TOLVAN_IDENTITY_KEYS_URL"); !keys.empty()) c.identityKeysUrl = keys;
    return c;
}

}  // namespace tolvan::controlplane
