// The controller's reader of which hosts listen for direct peers, over the user's documents in the
// in-memory database.
#include "tunnel/ControllerDirectTunnel.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "realtimedb/testing/InMemoryRealtimeDatabase.h"
#include "tunnel/DirectAvailabilityDocument.h"

#include <gtest/gtest.h>

namespace tolvan::tunnel {
namespace {

using namespace std::chrono_literals;
using controller::DirectAvailability;
using controller::DirectListening;
using protocol::Uuid;

constexpr const char *kUser = "user-alice";

TEST(DirectAvailabilityReader, ListsTheHostsWhoseOwnListeningDocumentHasNotExpired) {
    async::ManualClock clock;
    realtimedb::InMemoryRealtimeDatabase database;
    const auto now = clock.wallTime();
    const auto put = [&](const Uuid &at, const realtimedb::Value &document) {
        database.put(std::string("directSessions/") + kUser + "/" + at.toLowerString(), document);
    };
    const auto listening = [&](const Uuid &host, std::optional<bool> publicRoute, std::chrono::milliseconds left) {
        return DirectAvailabilityDocument::make(host, publicRoute, now - 30s, 30s + left);
    };
    const Uuid routed = Uuid::random(), unsure = Uuid::random(), expiring = Uuid::random(), named = Uuid::random(),
               other = Uuid::random(), offering = Uuid::random();
    put(routed, listening(routed, true, 1ms));
    put(unsure, listening(unsure, std::nullopt, 20s));
    put(expiring, listening(expiring, false, 0ms));  // expires at this very moment
    put(named, listening(other, true, 20s));         // another host's id in it
    put(offering, {{"state", "offered"}, {"offer", "v=0"}, {"expiresAt", 1e13}});

    const auto read = directAvailabilityReader(DirectPeerEnvironment{.database = database,
                                                                     .clock = clock,
                                                                     .signedInUserID = {},
                                                                     .makeFactory = {},
                                                                     .stunServerURL = {},
                                                                     .localPorts = std::nullopt,
                                                                     .owner = nullptr});
    const auto hosts = async::runTask(read({}, kUser));
    ASSERT_TRUE(hosts.has_value());
    EXPECT_EQ(*hosts, (DirectAvailability{{routed, DirectListening{true}}, {unsure, DirectListening{}}}));
}

}  // namespace
}  // namespace tolvan::tunnel
