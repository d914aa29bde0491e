#pragma once
#include "core/ControllerDeviceProfile.h"
#include "core/JsonCodec.h"
#include "core/Uuid.h"

#include <QString>

#include <chrono>
#include <optional>

namespace tolvan::hostsession {

// One remote session in the host's local log: which controller was connected, from its first to
// its last activity, and when the session ended (none while it is open). In the log file dates
// are seconds since 2001-01-01 00:00:00 UTC, with fraction; "clientDeviceId" and "endedAt" are
// left out without a value.
struct RemoteSessionLogEntry {
    using Date = std::chrono::system_clock::time_point;

    protocol::Uuid id;  // the control plane's session id
    std::optional<protocol::Uuid> clientDeviceId;
    QString displayName;
    protocol::ControllerDeviceFamily family = protocol::ControllerDeviceFamily::unknown;
    Date startedAt;
    Date lastActivityAt;
    std::optional<Date> endedAt;

    bool isLive() const { return !endedAt; }
    // From the start to the end (to the last activity while open), in seconds; never negative.
    double duration() const;

    static RemoteSessionLogEntry fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    protocol::Json toJson() const;
    friend bool operator==(const RemoteSessionLogEntry &, const RemoteSessionLogEntry &) = default;

    // A date as the file writes it, and back.
    static double referenceSeconds(Date date);
    static Date fromReferenceSeconds(double seconds);
};

}  // namespace tolvan::hostsession
