#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::account {

// This installation as a controller, at one host's control plane; issued when it enrols there. Kept in the
// keychain through CredentialStore. The credential is opaque.
struct ClientInstallation {
    protocol::Uuid clientDeviceId;
    std::string credential;

    static ClientInstallation fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    friend bool operator==(const ClientInstallation &, const ClientInstallation &) = default;
};

}  // namespace tolvan::account
