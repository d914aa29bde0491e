// What a stream hears of a write: the write itself where it happened, what the write holds for
// the watched place when the write is above it, nothing when it lies beside it.
#include "RealtimeChange.h"

#include <gtest/gtest.h>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using Path = std::vector<std::string>;

struct ChangeCase {
    const char *name;
    RealtimeChange change;
    Path watched;
    std::vector<std::string> events;  // "type data" each
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

std::string event(const char *type, const char *data) { return std::string("event: ") + type + "\ndata: " + data + "\n\n"; }

const Path kUser{"directSessions", "alice"};
const Path kDocument{"directSessions", "alice", "d1"};
const Path kField{"directSessions", "alice", "d1", "state"};

class RealtimeChangeEvents : public testing::TestWithParam<ChangeCase> {};

TEST_P(RealtimeChangeEvents, AStreamHearsWhatTheChangeHoldsForItsPlace) {
    EXPECT_EQ(GetParam().change.eventsFor(GetParam().watched), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Changes, RealtimeChangeEvents, testing::Values(
    ChangeCase{"APutBelowIsToldWhereItHappened", RealtimeChange::put(kField, "offered"), kUser,
               {event("put", R"({"path":"/d1/state","data":"offered"})")}},
    ChangeCase{"APutAtThePlaceItself", RealtimeChange::put(kDocument, Json{{"state", "offered"}, {"gone", nullptr}}),
               kDocument, {event("put", R"({"path":"/","data":{"state":"offered"}})")}},
    ChangeCase{"APutAboveGivesWhatItHoldsForThePlace",
               RealtimeChange::put(kUser, Json{{"d1", {{"state", "answered"}}}, {"d2", {{"state", "offered"}}}}), kField,
               {event("put", R"({"path":"/","data":"answered"})")}},
    ChangeCase{"APutAboveThatHoldsNothingThereRemovesIt", RealtimeChange::put(kUser, nullptr), kDocument,
               {event("put", R"({"path":"/","data":null})")}},
    ChangeCase{"APutBesideIsNotTold", RealtimeChange::put({"directSessions", "alice", "d2"}, Json{{"state", "x"}}),
               kDocument, {}},
    ChangeCase{"AnotherUsersPutIsNotTold", RealtimeChange::put({"directSessions", "bob", "d1"}, Json{{"state", "x"}}),
               kDocument, {}},
    ChangeCase{"AnUpdateBelowIsToldAsItCame", RealtimeChange::patch(kDocument, Json{{"state", "answered"}, {"hostCandidates/c1", {{"sdp", "s"}}}}),
               kUser, {event("patch", R"({"path":"/d1","data":{"hostCandidates/c1":{"sdp":"s"},"state":"answered"}})")}},
    ChangeCase{"AnUpdateAboveGivesItsChildrenBelowThePlace",
               RealtimeChange::patch(kUser, Json{{"d1/state", "connected"}, {"d1/hostCandidates/c1", {{"sdp", "s"}}}, {"d2/state", "x"}}),
               kDocument, {event("patch", R"({"path":"/","data":{"hostCandidates/c1":{"sdp":"s"},"state":"connected"}})")}},
    ChangeCase{"AnUpdateAboveThatReplacesThePlace",
               RealtimeChange::patch(kUser, Json{{"d1", {{"state", "offered"}, {"answer", nullptr}}}}), kField,
               {event("put", R"({"path":"/","data":"offered"})")}},
    // In the update's order (its keys sorted, as the tree applies them): the replacement, then
    // the children after it.
    ChangeCase{"AnUpdateAboveKeepsItsOrder",
               RealtimeChange::patch(kUser, Json{{"d1/a", 1}, {"d1", {{"state", "offered"}}}, {"d1/z", 2}}), kDocument,
               {event("put", R"({"path":"/","data":{"state":"offered"}})"), event("patch", R"({"path":"/","data":{"a":1,"z":2}})")}},
    ChangeCase{"AnUpdateBesideIsNotTold", RealtimeChange::patch(kUser, Json{{"d2/state", "x"}}), kDocument, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::cloud
