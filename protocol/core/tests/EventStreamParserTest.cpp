#include "core/EventStreamParser.h"

#include <gtest/gtest.h>

namespace tolvan::protocol {
namespace {

using Event = EventStreamParser::Event;

TEST(EventStreamParser, ReadsEventsInAnyPieces) {
    const std::string stream =
        "event: put\ndata: {\"path\":\"/\",\"data\":{\"a\":1}}\n\n"
        ": a comment\r\n"
        "event: keep-alive\r\ndata: null\r\n\r\n"
        "event:patch\rdata:{\"path\":\"/b\",\r\ndata:\"data\":{\"c\":2.5}}\r\r"
        "data: no type\n\n"
        "event: lonely\n\n";
    const std::vector<Event> expected = {
        {"put", "{\"path\":\"/\",\"data\":{\"a\":1}}"},
        {"keep-alive", "null"},
        {"patch", "{\"path\":\"/b\",\n\"data\":{\"c\":2.5}}"},
        {"message", "no type"},
    };
    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        EventStreamParser parser;
        std::vector<Event> events;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            for (auto &e : parser.feed(std::string_view(stream).substr(at, piece))) events.push_back(e);
        }
        EXPECT_EQ(events, expected) << "pieces of " << piece;
    }
}

TEST(EventStreamParser, AnEventBeyondTheLimitFailsTheStream) {
    EventStreamParser parser(64);
    EXPECT_TRUE(parser.feed("event: put\ndata: " + std::string(100, 'x')).empty());
    EXPECT_TRUE(parser.failed());
    EXPECT_TRUE(parser.feed("\n\nevent: put\ndata: {}\n\n").empty());
}

TEST(RealtimeStreamEvent, ReadsThePutsAndPatchesOfTheDatabase) {
    const auto put = RealtimeStreamEvent::read({"put", R"({"path":"/a/b","data":{"n":1,"f":1.0}})"});
    ASSERT_TRUE(put);
    EXPECT_EQ(put->kind, RealtimeStreamEvent::Kind::put);
    EXPECT_EQ(put->path, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(put->data["n"].is_number_integer());
    EXPECT_TRUE(put->data["f"].is_number_float());

    const struct {
        Event event;
        bool valid;
    } cases[] = {
        {{"keep-alive", "null"}, true},
        {{"cancel", "null"}, true},
        {{"auth_revoked", "credential is no longer valid"}, true},
        {{"put", R"({"path":"/","data":null})"}, true},
        {{"patch", R"({"path":"/","data":{"x":1}})"}, true},
        {{"patch", R"({"path":"/","data":3})"}, false},
        {{"put", R"({"data":1})"}, false},
        {{"put", R"({"path":1,"data":1})"}, false},
        {{"put", R"({"path":"/a.b","data":1})"}, false},
        {{"put", "not json"}, false},
        {{"message", R"({"path":"/","data":1})"}, false},
        {{"put", R"({"path":"/","data":)" + std::string(100, '[') + std::string(100, ']') + "}"}, false},
        {{"put", R"({"path":"/","data":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"}, true},
    };
    for (const auto &c : cases) EXPECT_EQ(RealtimeStreamEvent::read(c.event).has_value(), c.valid) << c.event.data;
}

TEST(RealtimeStreamEvent, MergesIntoTheObservedTree) {
    RealtimeTree tree;
    for (const Event &e : std::vector<Event>{
             {"put", R"({"path":"/","data":{"doc":{"state":"offered","c":{"k1":{"line":0}}}}})"},
             {"patch", R"({"path":"/doc","data":{"state":"answered","c/k2":{"line":1}}})"},
             {"put", R"({"path":"/doc/c/k1","data":null})"},
         }) {
        RealtimeStreamEvent::read(e)->applyTo(tree);
    }
    EXPECT_EQ(tree.root(), RealtimeValue::parse(R"({"doc":{"state":"answered","c":{"k2":{"line":1}}}})"));
}

}  // namespace
}  // namespace tolvan::protocol
