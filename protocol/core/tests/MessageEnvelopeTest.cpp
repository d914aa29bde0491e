/*
 * Tests the envelope that carries a typed payload together with a protocol version, session id,
 * sequence number and send time. The text helpers and envelope() use the same fixed values, so
 * what one side writes can be compared with what the other side spells out. The tests cover the
 * round trip for several payload types, the number ranges, tolerance of unknown members and the
 * error kind and path for bad members. Reading is all or nothing: a fault in the payload fails the
 * envelope too.
 */
#include "core/MessageEnvelope.h"

#include "core/ControllerDeviceProfile.h"
#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"

#include "DecodeFailure.h"
#include "RoundTripCase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using namespace roundtrip;
using Kind = DecodingError::Kind;

// The same id is spelled out in the JSON texts below, and in upper case because that is how ids
// are written. Change both together.
const Uuid kSession = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const Uuid kRequest = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");

// Sequence 1 and time 5 must agree with the text built by around(), or the round-trip comparison
// fails.
template <class P>
MessageEnvelope<P> envelope(P payload) {
    return {RemoteProtocolVersion::current, kSession, 1, 5, std::move(payload)};
}

// An envelope text of version 1, sequence 1 and time 5 around `payload`.
std::string around(const std::string &payload) {
    // The payload is pasted in as raw JSON, so a string payload must bring its own quotes.
    return R"({"protocolVersion":1,"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1,)"
           R"("sentAtNanoseconds":5,"payload":)" +
           payload + "}";
}

// An envelope text with the given numbers, as they stand in the JSON text.
std::string numbered(const std::string &version, const std::string &sequence, const std::string &sentAt) {
    // The numbers are taken as text because several cases, such as -1, 1.5, a quoted "1" or 2^64,
    // could not be passed as an unsigned 64-bit argument.
    return R"({"protocolVersion":)" + version + R"(,"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":)" +
           sequence + R"(,"sentAtNanoseconds":)" + sentAt + R"(,"payload":"endSession"})";
}

TEST(MessageEnvelope, CarriesEachPayloadNestedUnchanged) {
    // These strings are named so that the pointers from c_str() stay valid while the cases below
    // use them. This payload is a bare JSON string while the others are objects; both kinds sit
    // directly under "payload".
    const std::string action = around(R"("missionControl")");
    const std::string selection = around(R"({"displayID":3})");
    const std::string catalog = around(R"({"displays":[],"desktops":[],"activeDisplayID":0})");
    // The command's third member is empty and so is the result's fourth; both are left out of the
    // text instead of being written as null.
    const std::string command = around(R"({"requestID":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","operation":"copy"})");
    const std::string result = around(
        R"({"requestID":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","operation":"paste","succeeded":false,"message":"No."})");
    const std::string profile = around(R"({"family":"iPhone","displayName":"Pocket"})");
    // The largest unsigned 64-bit value shows that a frame number survives without passing through
    // a double.
    const std::string receipt = around(R"({"trackSID":"TR_1","frameNumber":18446744073709551615})");
    expectRoundTrips({
        writesAndReads("SystemAction", envelope(RemoteSystemAction::missionControl), action.c_str()),
        writesAndReads("DisplaySelection", envelope(DisplaySelection{3}), selection.c_str()),
        writesAndReads("DisplayCatalog", envelope(DisplayCatalog{{}, {}, 0}), catalog.c_str()),
        writesAndReads("ClipboardCommand",
                       envelope(RemoteClipboardCommand{kRequest, RemoteClipboardOperation::copy, {}}), command.c_str()),
        writesAndReads("ClipboardResult",
                       envelope(RemoteClipboardResult{kRequest, RemoteClipboardOperation::paste, false, {}, "No."}),
                       result.c_str()),
        writesAndReads("ControllerProfile", envelope(ControllerDeviceProfile{ControllerDeviceFamily::iPhone, "Pocket"}),
                       profile.c_str()),
        writesAndReads("ScreenReceipt", envelope(ScreenReceipt{"TR_1", std::numeric_limits<std::uint64_t>::max()}),
                       receipt.c_str()),
    });
}

struct NumberCase {
    const char *name;
    std::string json;
    bool reads;
};

TEST(MessageEnvelope, NumbersReadExactlyWithinTheirWidth) {
    // The largest unsigned 64-bit value, 2^64 - 1, and the first one that no longer fits.
    const std::string max64 = "18446744073709551615";
    const std::string above64 = "18446744073709551616";
    // The payload is the same valid one throughout, so a failure can come only from the number
    // under test. Versions 0, 2 and 65535 read although the current one is 1: decoding checks the
    // 16-bit width and not whether the version is supported, which is left to the caller.
    const NumberCase cases[] = {
        {"SequenceMax", numbered("1", max64, "1"), true},
        {"SentAtMax", numbered("1", "1", max64), true},
        {"Above2To53", numbered("1", "9007199254740993", "9007199254740993"), true},
        {"SequenceAboveMax", numbered("1", above64, "1"), false},
        {"SentAtAboveMax", numbered("1", "1", above64), false},
        {"SequenceNegative", numbered("1", "-1", "1"), false},
        {"SentAtNegative", numbered("1", "1", "-1"), false},
        {"SequenceFraction", numbered("1", "1.5", "1"), false},
        {"SequenceAsString", numbered("1", "\"1\"", "1"), false},
        {"VersionMax", numbered("65535", "1", "1"), true},
        {"VersionZero", numbered("0", "1", "1"), true},
        {"VersionTwo", numbered("2", "1", "1"), true},
        {"VersionAboveMax", numbered("65536", "1", "1"), false},
        {"VersionNegative", numbered("-1", "1", "1"), false},
    };
    for (const auto &c : cases) {
        const auto error = decodeFailure<MessageEnvelope<RemoteSystemAction>>(c.json);
        EXPECT_EQ(!error, c.reads) << c.name << ": " << (error ? error->what() : "read");
        // Goes on only for rows that were meant to read and did; the others have no value to write
        // back.
        if (!c.reads || error) continue;
        // Read values are passed on unchanged and written back as they came.
        const auto read = decodeText<MessageEnvelope<RemoteSystemAction>>(c.json);
        // The expected text goes through the same parser and writer, so formatting cannot cause a
        // difference but a changed value would.
        EXPECT_EQ(dumpJson(read.toJson()), dumpJson(parseJson(c.json))) << c.name;
    }
    // Three different numbers in the three fields, so that a mix-up between them would show.
    const auto big = decodeText<MessageEnvelope<RemoteSystemAction>>(numbered("2", max64, "9007199254740993"));
    EXPECT_EQ(big.protocolVersion, 2);
    EXPECT_EQ(big.sequence, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(big.sentAtNanoseconds, 9007199254740993ull);
}

TEST(MessageEnvelope, ReadsTheSessionIdInEitherCaseAndIgnoresOtherMembers) {
    // "future" inside the payload and "priority" beside it are unknown at two levels, and neither
    // may fail the read. This lets a newer sender add members.
    const auto read = decodeText<MessageEnvelope<DisplaySelection>>(
        R"({"protocolVersion":1,"sessionID":"0f8fad5b-d9cb-469f-a165-70867728950e","sequence":7,)"
        R"("sentAtNanoseconds":9,"payload":{"displayID":4,"future":true},"priority":"high"})");
    EXPECT_EQ(read.protocolVersion, RemoteProtocolVersion::current);
    EXPECT_EQ(read.sessionID, kSession);
    EXPECT_EQ(read.sequence, 7u);
    EXPECT_EQ(read.sentAtNanoseconds, 9u);
    EXPECT_EQ(read.payload.displayID, 4u);
    // The id arrived in lower case and leaves in upper case, so compare ids as Uuid values and not
    // as text.
    EXPECT_EQ(read.toJson()["sessionID"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(MessageEnvelope, FailsAsAWholeOnAnyBadMember) {
    // An unfinished object: the two strings below complete it, once without a payload and once
    // with a null one, to separate the two error kinds.
    const char *base = R"({"protocolVersion":1,"sessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","sequence":1,)";
    const std::string noPayload = std::string(base) + R"("sentAtNanoseconds":5})";
    const std::string nullPayload = std::string(base) + R"("sentAtNanoseconds":5,"payload":null})";
    const std::string badSession =
        R"({"protocolVersion":1,"sessionID":"session-1","sequence":1,"sentAtNanoseconds":5,"payload":"endSession"})";
    // A misspelled name is a string of the right type with a wrong value, hence DataCorrupted. The
    // last row is a bare payload with no envelope, so the root itself has the wrong type and the
    // path is empty. The temporary strings behind c_str() live until the call ends.
    expectFailures<MessageEnvelope<RemoteSystemAction>>({
        {noPayload.c_str(), Kind::KeyNotFound, "payload"},
        {nullPayload.c_str(), Kind::ValueNotFound, "payload"},
        {badSession.c_str(), Kind::DataCorrupted, "sessionID"},
        {around(R"("EndSession")").c_str(), Kind::DataCorrupted, "payload"},
        {R"("endSession")", Kind::TypeMismatch, ""},
    });
    // The topic picks the payload type; bytes of another topic do not read.
    expectFailures<MessageEnvelope<DisplaySelection>>({
        {around(R"("missionControl")").c_str(), Kind::TypeMismatch, "payload"},
        {around(R"({"displayID":4294967296})").c_str(), Kind::DataCorrupted, "payload.displayID"},
    });
}

}  // namespace
}  // namespace tolvan::protocol
