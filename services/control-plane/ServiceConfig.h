#pragma once
#include <cstdint>
#include <string>

namespace tolvan::controlplane {

// What the service is started with: its environment (as the agent passes it) and the identity
// service settings of the build.
struct ServiceConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;  // 0 takes a free port; the service prints the one it got
    std::string databasePath;
    std::string mediaApiKey;
    std::string mediaApiSecret;
    std::string pairingHashKey;
    std::string hostRecoveryKey;  // may be empty: recovery is then refused
    std::string identityKeysUrl;
    std::string identityCaFile;  // TOLVAN_IDENTITY_CA_FILE: a PEM CA besides the system's; may be empty
    std::string identityIssuer;
    std::string identityAudience;
    std::int64_t requestTimeoutMs = 30'000;  // a client's time for one whole request

    // Throws std::runtime_error naming the first missing or malformed variable.
    static ServiceConfig fromEnvironment();
};

}  // namespace tolvan::controlplane
