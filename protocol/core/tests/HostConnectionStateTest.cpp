#include "core/HostConnectionState.h"

#include <gtest/gtest.h>

#include "DecodeFailure.h"

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using State = HostConnectionState;
using Kind = DecodingError::Kind;

struct StateCase {
    State state;
    const char *json;
};

TEST(HostConnectionState, EachStateWritesItsKeyedFormAndReadsBack) {
    const StateCase cases[] = {
        {State::offline(), R"({"offline":{}})"},
        {State::connecting(), R"({"connecting":{}})"},
        {State::waitingForApproval(), R"({"waitingForApproval":{}})"},
        {State::connected(), R"({"connected":{}})"},
        {State::viewOnly(), R"({"viewOnly":{}})"},
        {State::permissionRequired(), R"({"permissionRequired":{}})"},
        {State::reconnecting(3), R"({"reconnecting":{"attempt":3}})"},
        {State::reconnecting(INT64_MIN), R"({"reconnecting":{"attempt":-9223372036854775808}})"},
        {State::disconnected(), R"({"disconnected":{}})"},
        {State::disconnected(SessionError::transportFailed), R"({"disconnected":{"reason":"transportFailed"}})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dumpJson(encode(c.state)), c.json);
        EXPECT_EQ(decodeText<State>(c.json), c.state) << c.json;
    }
}

TEST(HostConnectionState, ReadingIgnoresUnknownMembersAndNullReason) {
    EXPECT_EQ(decodeText<State>(R"({"connected":{"since":1},"other":[]})"), State::connected());
    EXPECT_EQ(decodeText<State>(R"({"disconnected":{"reason":null}})"), State::disconnected());
    EXPECT_EQ(decodeText<State>(R"({"reconnecting":{"attempt":2.0}})"), State::reconnecting(2));
}

TEST(HostConnectionState, MalformedStatesFail) {
    for (const char *bad : {"{}", R"({"connected":{},"offline":{}})", R"({"Connected":{}})"}) {
        const auto error = decodeFailure<State>(bad);
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind(), Kind::TypeMismatch) << bad;
        EXPECT_EQ(error->description(), kInvalidKeyCount) << bad;
    }
    expectFailures<State>({
        {R"({"viewOnly":true})", Kind::TypeMismatch, "viewOnly"},
        {R"({"offline":null})", Kind::TypeMismatch, "offline"},
        {R"({"disconnected":null})", Kind::TypeMismatch, "disconnected"},
        {R"({"reconnecting":[]})", Kind::TypeMismatch, "reconnecting"},
        {R"({"reconnecting":{}})", Kind::KeyNotFound, "reconnecting.attempt"},
        {R"({"reconnecting":{"attempt":1.5}})", Kind::DataCorrupted, "reconnecting.attempt"},
        {R"({"reconnecting":{"attempt":9223372036854775808}})", Kind::DataCorrupted, "reconnecting.attempt"},
        {R"({"reconnecting":{"attempt":"1"}})", Kind::TypeMismatch, "reconnecting.attempt"},
        {R"({"disconnected":{"reason":"TransportFailed"}})", Kind::DataCorrupted, "disconnected.reason"},
        {R"({"disconnected":{"reason":10}})", Kind::TypeMismatch, "disconnected.reason"},
        {R"("offline")", Kind::TypeMismatch, ""},
    });
}

TEST(HostConnectionState, EqualityComparesCaseAndPayload) {
    EXPECT_NE(State::reconnecting(1), State::reconnecting(2));
    EXPECT_EQ(State::reconnecting(2), State::reconnecting(2));
    EXPECT_EQ(State::disconnected(), State::disconnected(std::nullopt));
    EXPECT_NE(State::disconnected(), State::disconnected(SessionError::transportFailed));
    EXPECT_NE(State::disconnected(SessionError::hostOffline), State::disconnected(SessionError::transportFailed));
    EXPECT_NE(State::connected(), State::viewOnly());
    EXPECT_NE(State::offline(), State::disconnected());
    EXPECT_EQ(State::connected(), State::connected());
}

TEST(SessionError, RawValuesAreExactAndRoundTrip) {
    static_assert(EnumStrings<SessionError>::values.size() == 15);
    for (const auto &[error, raw] : EnumStrings<SessionError>::values) {
        EXPECT_EQ(dumpJson(encode(error)), "\"" + std::string(raw) + "\"");
        EXPECT_EQ(decodeText<SessionError>(dumpJson(encode(error))), error) << raw;
        std::string capitalised(raw);
        capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
        EXPECT_FALSE(enumFromRaw<SessionError>(capitalised)) << capitalised;
    }
    EXPECT_EQ(rawValue(SessionError::screenCapturePermissionMissing), "screenCapturePermissionMissing");
    expectFailures<SessionError>({{R"("hostoffline")", Kind::DataCorrupted, ""}});
}

TEST(SessionError, CanBeThrownAndCaughtAsAnException) {
    try {
        throw SessionErrorException(SessionError::approvalTimedOut);
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "approvalTimedOut");
        EXPECT_EQ(dynamic_cast<const SessionErrorException &>(e).reason(), SessionError::approvalTimedOut);
    }
}

}  // namespace
}  // namespace tolvan::protocol
