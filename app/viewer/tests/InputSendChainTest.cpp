/*
 * Checks that InputSendChain passes remote input on one send at a time, in order, and merges
 * pointer moves that are still waiting. The recording session writes each started send into sent
 * as text; with hold set, sends stay unfinished until releaseOne() or releaseAll(), which lets a
 * test build up a backlog. Two tests drive the chain directly, and two go through InputTranslator
 * to see what focus loss and destruction leave in the queue.
 */
#include "viewer/InputSendChain.h"

#include "viewer/InputTranslator.h"
#include "viewer/testing/RecordingInputSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace tolvan::viewer {
namespace {

using protocol::RemoteInputEvent;
using testing::ElementsAre;

// The 7 is the display identifier, recorded as "@7"; y stays 0, so moves differ by x alone.
RemoteInputEvent move(float x) {
    return RemoteInputEvent::PointerMove{x, 0, 7};
}
RemoteInputEvent key(std::uint16_t usage, protocol::KeyPhase phase) {
    return RemoteInputEvent::Key{usage, phase, {}, false};
}
RemoteInputEvent scroll(float dy) {
    return RemoteInputEvent::Scroll{0, dy, protocol::ScrollPhase::changed, protocol::ScrollPhase::none};
}
RemoteInputEvent button(protocol::ButtonPhase phase) {
    return RemoteInputEvent::PointerButton{protocol::PointerButton::left, phase, 1, std::nullopt};
}

class InputSendChainTest : public testing::Test {
protected:
    // Finishes sends that a test left held, so none stays suspended when the fixture's session
    // goes.
    ~InputSendChainTest() override { session->releaseAll(); }
    std::shared_ptr<RecordingInputSession> session = std::make_shared<RecordingInputSession>();
};

TEST_F(InputSendChainTest, WaitingMovesMergeIntoTheNewestBetweenOtherEvents) {
    InputSendChain chain(session);
    session->hold = true;
    chain.enqueue(move(0.1f));  // under way
    chain.enqueue(move(0.2f));
    chain.enqueue(move(0.3f));
    chain.enqueue(key(4, protocol::KeyPhase::down));
    chain.enqueue(move(0.4f));
    chain.enqueue(move(0.5f));
    chain.enqueue(button(protocol::ButtonPhase::down));
    chain.enqueue(scroll(10));
    chain.enqueue(scroll(10));
    chain.enqueue(ClipboardRequest{{}, "Copying from Mac…"});
    chain.enqueue(PasteRequest{});
    chain.enqueue(move(0.6f));
    EXPECT_EQ(session->sent.size(), 1u);
    // Twelve commands were queued. One is under way, and 0.2 and 0.4 were replaced by the newer
    // 0.3 and 0.5, which leaves nine. Moves merge only with a directly preceding waiting move: the
    // key between 0.3 and 0.4 keeps both, and the two equal scrolls stay separate.
    EXPECT_EQ(chain.waiting(), 9u);
    session->releaseAll();
    EXPECT_THAT(session->sent, ElementsAre("move 0.1 0 @7", "move 0.3 0 @7", "key 4 down [0]", "move 0.5 0 @7",
                                           "left down x1 no target", "scroll 0 10", "scroll 0 10",
                                           "copy \"Copying from Mac…\"", "paste local clipboard", "move 0.6 0 @7"));
    EXPECT_EQ(chain.waiting(), 0u);
}

TEST_F(InputSendChainTest, EachSendStartsOnlyAfterThePreviousOneFinished) {
    InputSendChain chain(session);
    session->hold = true;
    chain.enqueue(key(4, protocol::KeyPhase::down));
    chain.enqueue(key(4, protocol::KeyPhase::up));
    chain.enqueue(move(0.5f));
    // The key's up and the move wait although nothing but the first send is held back.
    EXPECT_THAT(session->sent, ElementsAre("key 4 down [0]"));
    session->releaseOne();
    EXPECT_THAT(session->sent, ElementsAre("key 4 down [0]", "key 4 up [0]"));
    session->releaseOne();
    session->releaseOne();
    EXPECT_EQ(session->held(), 0u);
    // Idle again: the next command goes out at once.
    chain.enqueue(move(0.7f));
    EXPECT_EQ(session->sent.back(), "move 0.7 0 @7");
}

// A send that never seems to finish: pointer motion does not pile up behind it, and the release
// of held input waits only behind what the user did besides moving.
TEST_F(InputSendChainTest, AFocusLossReleaseWaitsBehindNoBacklogOfMoves) {
    session->display = protocol::RemoteDisplay{7, "Main", 1000, 1000};
    InputTranslator translator(session, {});
    translator.setViewSize(1000, 1000);
    translator.focusIn();
    // Sent before hold is set, so it finishes at once and the button counts as held.
    translator.handle(ButtonPress{MouseButton::left, {100, 100}, std::chrono::milliseconds{0}});
    session->hold = true;
    translator.handle(KeyPress{0, false});
    // The last step has i = 4999, and 4999 % 800 = 199, so the final x is 299. In the 1000-unit
    // view that is 0.299, the one move left of the 5000.
    for (int i = 0; i < 5000; ++i) translator.handle(PointerMotion{{100.0 + i % 800, 500}, true});
    translator.focusOut();
    EXPECT_EQ(session->held(), 1u);
    EXPECT_EQ(session->sent.back(), "key 4 down [0]");
    session->releaseAll();
    EXPECT_THAT(session->sent, ElementsAre("left down x1 0.1 0.1 @7", "key 4 down [0]", "move 0.299 0.5 @7",
                                           "key 4 up [0]", "left up x1 no target"));
}

TEST_F(InputSendChainTest, SendsStillWaitingWhenTheViewGoesAreMade) {
    session->display = protocol::RemoteDisplay{7, "Main", 1000, 1000};
    session->hold = true;
    {
        // The inner scope destroys the translator while its first send is unfinished. The queued
        // key and the releases made on destruction must still go out afterwards, the ordinary key
        // before the modifier.
        InputTranslator translator(session, {});
        translator.setViewSize(1000, 1000);
        translator.focusIn();
        translator.handle(KeyPress{56, false});
        translator.handle(KeyPress{0, false});
    }
    session->releaseAll();
    EXPECT_THAT(session->sent, ElementsAre("key 225 down [8]", "key 4 down [8]", "key 4 up [0]", "key 225 up [0]"));
}

}  // namespace
}  // namespace tolvan::viewer
