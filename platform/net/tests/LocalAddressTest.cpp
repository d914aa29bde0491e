/*
 * Relies only on loopback routing, so it needs no outside network.
 */
#include "net/LocalAddress.h"

#include <gtest/gtest.h>

namespace tolvan::net {
namespace {

TEST(LocalAddress, IsTheSourceAddressTowardThePeer) {
    EXPECT_EQ(localIPv4Toward(QHostAddress("127.0.0.1"), 5351), QHostAddress("127.0.0.1"));
    // The route's source is returned, not the peer's own address.
    EXPECT_EQ(localIPv4Toward(QHostAddress("127.0.0.7"), 5351), QHostAddress("127.0.0.1"));
}

TEST(LocalAddress, NoneForAnAddressThatIsNotIPv4) {
    EXPECT_FALSE(localIPv4Toward(QHostAddress("::1"), 5351).has_value());
    // A default QHostAddress is null.
    EXPECT_FALSE(localIPv4Toward(QHostAddress(), 5351).has_value());
}

}  // namespace
}  // namespace tolvan::net
