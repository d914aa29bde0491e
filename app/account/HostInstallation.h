#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::account {

// This installation as a host, at its own control plane; issued when the host enrols. Kept in the
// keychain through CredentialStore. The credential is opaque.
struct HostInstallation {
    protocol::Uuid hostDeviceId;
    std::string credential;

    static HostInstallation fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    friend bool operator==(const HostInstallation &, const HostInstallation &) = default;
};

}  // namespace tolvan::account
