#include "ServiceConfig.h"

#include <charconv>
#include <optional>
#include <cstdlib>
#include <stdexcept>

namespace tolvan::controlplane {
namespace {

std::string variable(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// A decimal number within [1, max], or none when the text is anything else.
std::optional<std::uint64_t> number(const std::string &text, std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max) return std::nullopt;
    return value;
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
        const auto value = port == "0" ? std::optional<std::uint64_t>(0) : number(port, 65535);
        if (!value) throw std::runtime_error("PORT is not a port number");
        c.port = static_cast<std::uint16_t>(*value);
    }
    c.databasePath = required("DATABASE_PATH");
    c.mediaApiKey = required("LIVEKIT_API_KEY");
    c.mediaApiSecret = required("LIVEKIT_API_SECRET");
    c.pairingHashKey = required("PAIRING_HASH_KEY");
    c.hostRecoveryKey = variable("HOST_RECOVERY_KEY");
    // TOLVAN_REMOTE_HOST_MODE is accepted as the agent passes it; this service only runs in host mode.
    c.identityKeysUrl = TOLVAN_IDENTITY_KEYS_URL;
    c.identityIssuer = TOLVAN_IDENTITY_ISSUER;
    c.identityAudience = TOLVAN_IDENTITY_AUDIENCE;
    // Only a directly started service (a test) sees this: the agent passes an exact environment.
    if (auto keys = variable("TOLVAN_IDENTITY_KEYS_URL"); !keys.empty()) c.identityKeysUrl = keys;
    // A file of this machine, never of the build: the agent passes the application's cloud CA.
    c.identityCaFile = variable("TOLVAN_IDENTITY_CA_FILE");
    if (auto timeout = variable("TOLVAN_REQUEST_TIMEOUT_MS"); !timeout.empty()) {
        const auto value = number(timeout, 3'600'000);
        if (!value) throw std::runtime_error("TOLVAN_REQUEST_TIMEOUT_MS is not a number of milliseconds");
        c.requestTimeoutMs = static_cast<std::int64_t>(*value);
    }
    return c;
}

}  // namespace tolvan::controlplane
