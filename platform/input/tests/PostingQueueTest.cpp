// The order of posting: clicks, keys and text as given; moves and scrolls right behind a text
// go between its characters; waiting moves merge; text, waiting or being typed, can be dropped.
#include "input/PostingQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::input {
namespace {

using Queue = PostingQueue<std::string>;
using Kind = Queue::Kind;

// Takes every job in turn, as the posting thread does, and for each text what goes between its
// characters (here: before its first one only).
std::vector<std::string> drain(Queue &queue) {
    queue.stop();
    std::vector<std::string> order;
    while (auto next = queue.take()) {
        order.push_back(next->job);
        if (next->kind != Kind::text) continue;
        if (const auto first = queue.overtaking(next->generation)) {
            for (const auto &job : *first) order.push_back(job + " (typing)");
        }
    }
    return order;
}

TEST(PostingQueue, MovesAndScrollsRightBehindTextGoFirstButNeverPastAClickOrAKey) {
    Queue queue;
    queue.push(Kind::ordered, "key a");
    queue.push(Kind::text, "text 1");
    queue.push(Kind::scroll, "scroll");
    queue.push(Kind::move, "move 1");
    queue.push(Kind::ordered, "button down");
    queue.push(Kind::move, "move 2");  // a drag: after its press
    queue.push(Kind::ordered, "button up");
    queue.push(Kind::text, "text 2");
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"key a", "text 1", "scroll (typing)", "move 1 (typing)",
                                                      "button down", "move 2", "button up", "text 2"}));
}

TEST(PostingQueue, MovesThatWaitOneAfterAnotherMergeIntoTheLast) {
    Queue queue;
    queue.push(Kind::move, "move 1");
    queue.push(Kind::move, "move 2");
    queue.push(Kind::move, "move 3");
    queue.push(Kind::ordered, "button down");
    queue.push(Kind::move, "move 4");
    queue.push(Kind::scroll, "scroll");
    queue.push(Kind::move, "move 5");
    queue.push(Kind::move, "move 6");
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"move 3", "button down", "move 4", "scroll", "move 6"}));
}

TEST(PostingQueue, DroppedTextGoesWaitingOrTypedAndNothingElseDoes) {
    Queue queue;
    queue.push(Kind::text, "typed");
    queue.push(Kind::ordered, "key a");
    queue.push(Kind::text, "waiting");
    queue.push(Kind::move, "move");
    const auto typing = queue.take();
    ASSERT_TRUE(typing);
    EXPECT_TRUE(queue.overtaking(typing->generation));

    queue.dropText();
    EXPECT_FALSE(queue.overtaking(typing->generation));  // the rest of it is not typed
    queue.push(Kind::text, "after");
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"key a", "move", "after"}));
}

TEST(PostingQueue, APausingTextGoesOnAtOnceForAWaitingMoveOrItsDrop) {
    Queue queue;
    queue.push(Kind::text, "text");
    const auto typing = queue.take();
    ASSERT_TRUE(typing);
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    queue.push(Kind::move, "move");
    const auto first = queue.overtaking(typing->generation, later);  // at once: the move is there
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::vector<std::string>{"move"});
    queue.dropText();
    EXPECT_FALSE(queue.overtaking(typing->generation, later));
}

}  // namespace
}  // namespace tolvan::input
