#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::account {

// One host of the account's directory, as the directory cache keeps it.
struct RegisteredHostEndpoint {
    protocol::Url url;  // from a listing always https with a host
    protocol::Uuid hostDeviceID;
    std::string displayName;

    static RegisteredHostEndpoint fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    friend bool operator==(const RegisteredHostEndpoint &, const RegisteredHostEndpoint &) = default;
};

}  // namespace tolvan::account
