#pragma once
#include "controller/DirectAvailability.h"
#include "core/Uuid.h"
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/DirectSignalDocument.h"

#include <chrono>
#include <optional>
#include <vector>

namespace tolvan::tunnel {

// A host's availability for direct peers: one document among the signalling documents of its
// user, "directSessions/<user id>/<host id>", that the host writes while it listens and removes
// when it stops. Its fields: "hostDeviceId" (the host id in lower case, also the document id),
// "state" "listening" (so that no host takes it for an offer), "publicRoute" (a Boolean once the
// host knows whether its public route answered), "updatedAt" and "expiresAt" in milliseconds
// since 1970, and "schemaVersion" 1. It counts only until "expiresAt", which every host and
// controller that sees it afterwards removes, as any expired document.
struct DirectAvailabilityDocument {
    static constexpr const char *kState = "listening";

    static realtimedb::Value make(const protocol::Uuid &hostDeviceID, std::optional<bool> publicRoute,
                                  std::chrono::system_clock::time_point now, std::chrono::milliseconds lifetime);
    // Whether `document` is a host's availability rather than a signalling document.
    static bool isAvailability(const DirectSignalDocument &document);
    // The hosts whose availability among `documents` has not expired at `now`.
    static controller::DirectAvailability listening(const std::vector<DirectSignalDocument> &documents,
                                                    std::chrono::system_clock::time_point now);
};

}  // namespace tolvan::tunnel
