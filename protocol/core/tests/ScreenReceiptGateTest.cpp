#include "core/RecoveryPolicy.h"
#include "core/ScreenReceiptGate.h"

#include <gtest/gtest.h>

#include "DecodeFailure.h"

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using Seconds = ScreenReceiptGate::Seconds;
using Kind = DecodingError::Kind;

const Uuid kSession = *Uuid::parse("6A1F5C2E-0B3D-4E8A-9F71-2C4D5E6F7A8B");
const Uuid kOtherSession = *Uuid::parse("6A1F5C2E-0B3D-4E8A-9F71-2C4D5E6F7A8C");

class ScreenReceiptGateTest : public ::testing::Test {
protected:
    bool accept(std::uint64_t frame, double now) {
        return gate.accept({"TR_screen", frame}, kSession, "controller-1", Seconds(now));
    }
    bool refresh(std::uint64_t frame, double now) {
        return gate.refresh({"TR_screen", frame}, kSession, "controller-1", Seconds(now));
    }
    bool fresh(double now) const { return gate.isFresh(Seconds(now)); }

    ScreenReceiptGate gate{kSession, "controller-1", "TR_screen"};
};

TEST_F(ScreenReceiptGateTest, ANewGateIsStaleAndRefusesRefreshAndFrameZero) {
    EXPECT_EQ(gate.lastFrameNumber(), 0u);
    EXPECT_EQ(gate.receivedAt(), std::nullopt);
    EXPECT_FALSE(fresh(0));
    EXPECT_FALSE(refresh(0, 1));
    EXPECT_FALSE(refresh(1, 1));
    EXPECT_FALSE(accept(0, 1));
    EXPECT_EQ(gate.receivedAt(), std::nullopt);
    EXPECT_TRUE(accept(1, 2));
    EXPECT_EQ(gate.receivedAt(), Seconds(2));
}

TEST_F(ScreenReceiptGateTest, AcceptsOnlyRisingFrameNumbers) {
    ASSERT_TRUE(accept(5, 10));
    EXPECT_FALSE(accept(5, 11));
    EXPECT_FALSE(accept(4, 11));
    EXPECT_EQ(gate.receivedAt(), Seconds(10));
    EXPECT_TRUE(accept(9, 12));  // gaps are fine
    EXPECT_EQ(gate.lastFrameNumber(), 9u);
    EXPECT_TRUE(accept(UINT64_MAX, 13));
    EXPECT_FALSE(accept(10, 14));
}

TEST_F(ScreenReceiptGateTest, RefusesReceiptsOfAnotherSessionControllerOrTrack) {
    ASSERT_TRUE(accept(5, 10));
    const ScreenReceipt ours{"TR_screen", 6}, otherTrack{"TR_other", 6}, repeat{"TR_screen", 5};
    EXPECT_FALSE(gate.accept(otherTrack, kSession, "controller-1", Seconds(20)));
    EXPECT_FALSE(gate.accept(ours, kOtherSession, "controller-1", Seconds(20)));
    EXPECT_FALSE(gate.accept(ours, kSession, "Controller-1", Seconds(20)));
    EXPECT_FALSE(gate.refresh({"TR_other", 5}, kSession, "controller-1", Seconds(20)));
    EXPECT_FALSE(gate.refresh(repeat, kOtherSession, "controller-1", Seconds(20)));
    EXPECT_FALSE(gate.refresh(repeat, kSession, "controller-2", Seconds(20)));
    EXPECT_EQ(gate.lastFrameNumber(), 5u);
    EXPECT_EQ(gate.receivedAt(), Seconds(10));
}

TEST_F(ScreenReceiptGateTest, FreshnessFollowsTheLastAcceptOrRefresh) {
    ASSERT_TRUE(accept(7, 100));
    EXPECT_TRUE(fresh(99));  // a clock reading before the receipt counts as fresh
    EXPECT_TRUE(fresh(111.9));
    EXPECT_FALSE(fresh(112.0));  // exactly twelve seconds old is stale
    EXPECT_FALSE(refresh(8, 110));
    EXPECT_FALSE(refresh(6, 110));
    EXPECT_TRUE(refresh(7, 110));
    EXPECT_EQ(gate.lastFrameNumber(), 7u);
    EXPECT_TRUE(fresh(121.9));
    EXPECT_FALSE(fresh(122.0));
    EXPECT_TRUE(refresh(7, 200));  // a stale gate comes back with a repeat of its last frame
    EXPECT_TRUE(fresh(200));
}

TEST(RecoveryPolicy, DelaysDoubleFromOneSecondUpToEight) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{INT64_MIN, 1}, {-1, 1}, {0, 1},   {1, 1},        {2, 2},
                                                           {3, 4},         {4, 8},  {100, 8}, {INT64_MAX, 8}};
    for (const auto &[attempt, seconds] : cases) {
        EXPECT_EQ(RecoveryPolicy::delay(attempt), std::chrono::seconds(seconds)) << attempt;
    }
}

TEST(ScreenReceipt, ReadsTheWholeFrameRangeAndNothingElse) {
    const ScreenReceipt big{"TR_x", 18446744073709551615ull};
    EXPECT_EQ(dumpJson(encode(big)), R"({"trackSID":"TR_x","frameNumber":18446744073709551615})");
    EXPECT_EQ(decodeText<ScreenReceipt>(R"({"frameNumber":9007199254740993,"trackSID":"t","other":1})"),
              (ScreenReceipt{"t", 9007199254740993ull}));
    expectFailures<ScreenReceipt>({
        {R"({"trackSID":"t","frameNumber":-1})", Kind::DataCorrupted, "frameNumber"},
        {R"({"trackSID":"t","frameNumber":1.5})", Kind::DataCorrupted, "frameNumber"},
        {R"({"trackSID":"t","frameNumber":"1"})", Kind::TypeMismatch, "frameNumber"},
        {R"({"trackSID":"t"})", Kind::KeyNotFound, "frameNumber"},
        {R"({"trackSID":null,"frameNumber":1})", Kind::ValueNotFound, "trackSID"},
        {R"("t")", Kind::TypeMismatch, ""},
    });
}

}  // namespace
}  // namespace tolvan::protocol
