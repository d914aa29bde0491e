#include "tunnel/DirectAvailabilityDocument.h"

namespace tolvan::tunnel {

realtimedb::Value DirectAvailabilityDocument::make(const protocol::Uuid &hostDeviceID, std::optional<bool> publicRoute,
                                                   std::chrono::system_clock::time_point now,
                                                   std::chrono::milliseconds lifetime) {
    realtimedb::Value document{{"hostDeviceId", hostDeviceID.toLowerString()},
                               {"state", kState},
                               {"updatedAt", DirectSignalDocument::millisecondsSince1970(now)},
                               {"expiresAt", DirectSignalDocument::millisecondsSince1970(now + lifetime)},
                               {"schemaVersion", 1}};
    if (publicRoute) document["publicRoute"] = *publicRoute;
    return document;
}

bool DirectAvailabilityDocument::isAvailability(const DirectSignalDocument &document) {
    return document.string("state") == kState && document.string("hostDeviceId") == document.id;
}

controller::DirectAvailability DirectAvailabilityDocument::listening(const std::vector<DirectSignalDocument> &documents,
                                                                     std::chrono::system_clock::time_point now) {
    controller::DirectAvailability hosts;
    for (const auto &document : documents) {
        if (!isAvailability(document)) continue;
        const auto expiry = document.date("expiresAt");
        const auto host = protocol::Uuid::parse(document.id);
        if (!expiry || *expiry <= now || !host) continue;
        const auto route = document.fields.find("publicRoute");
        controller::DirectListening listening;
        if (route != document.fields.end() && route->is_boolean()) listening.publicRoute = route->get<bool>();
        hosts[*host] = listening;
    }
    return hosts;
}

}  // namespace tolvan::tunnel
