// The X11 selections as the other applications of the display see them: their texts read in
// each form they offer, from the clipboard and the primary selection apart, our own text served
// in both after a write.
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "clipboard/X11Clipboard.h"
#include "clipboard/testing/SelectionProbe.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <thread>

namespace tolvan::clipboard {
namespace {

using namespace std::chrono_literals;

// The X clients answer on their own threads and connections, within 5 s.
template <class Condition>
bool eventually(Condition condition) {
    return async::eventually(std::move(condition), 5s);
}

// Members are declared in the order they depend on each other: the server comes first, then the
// probe, which connects to its display name. Destruction runs in reverse, so the clipboard and the
// probe are gone before the server. The clipboard is opened in SetUp(), where a failure can be
// asserted.
class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, which is why the tests use
        // `clipboard` without a null check.
        ASSERT_TRUE(xvfb.isRunning());
        clipboard = X11Clipboard::open(xvfb.displayName());
        ASSERT_TRUE(clipboard);
        ASSERT_TRUE(probe.isConnected());
    }
    SelectionText read(Selection selection = Selection::clipboard) {
        return async::runTask(clipboard->readText({}, selection));
    }
    bool write(std::string text) { return async::runTask(clipboard->writeText({}, std::move(text))); }
    // What the probe is given for `target` by the clipboard's owner.
    std::optional<std::string> probeReads(SelectionProbe &reader, const std::string &target,
                                          Selection selection = Selection::clipboard) {
        // Answers pile up in received(), so the count from before the request tells the new one
        // apart: with 2 already there, it waits for the third.
        const auto before = reader.received().size();
        reader.request(target, selection);
        EXPECT_TRUE(reader.waitForReceived(before + 1)) << target;
        // After a time-out back() would be an older answer, or undefined on an empty list, so the
        // result is none. A refusal is none as well, but passes the expectation above.
        return reader.received().size() > before ? reader.received().back() : std::nullopt;
    }
    capture::XvfbServer xvfb{QSize(640, 480)};
    SelectionProbe probe{xvfb.displayName()};
    std::unique_ptr<X11Clipboard> clipboard;
};

TEST_F(X11ClipboardTest, ReadsEachSelectionFromItsOwnOwner) {
    probe.own(SelectionProbe::text("copied"));
    // A second client, so that the two selections have different owners and a mix-up would show in
    // the text.
    SelectionProbe terminal(xvfb.displayName());
    terminal.own(SelectionProbe::text("selected"), Selection::primary);
    const auto copied = read(Selection::clipboard);
    EXPECT_TRUE(copied.owned);
    EXPECT_EQ(copied.text, "copied");
    EXPECT_EQ(read(Selection::primary).text, "selected");
    terminal.disconnect();  // the owner quits: the selection is empty
    // The server drops the ownership when it notices the closed connection, which may be after the
    // next read, hence the polling.
    ASSERT_TRUE(eventually([&] { return !read(Selection::primary).owned; }));
    EXPECT_EQ(read(Selection::primary).text, std::nullopt);
    EXPECT_EQ(read(Selection::clipboard).text, "copied");
}

struct ReadCase {
    const char *name;
    SelectionProbe::Content content;
    std::size_t incrementalAbove;
    std::optional<std::string> text;
};

class ReadsTheOwnersText : public X11ClipboardTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadsTheOwnersText, InTheFormsItOffers) {
    const auto &c = GetParam();
    // Set before the read, as it decides how the probe sends its answer.
    probe.incrementalAbove = c.incrementalAbove;
    probe.own(c.content);
    // `this->` is needed: the new variable `read` already hides the method within its own
    // initializer.
    const auto read = this->read();
    EXPECT_TRUE(read.owned);
    const auto &text = read.text;
    // Compared by hand, since EXPECT_EQ would print both texts in full, over 100,000 bytes each
    // for kLarge.
    EXPECT_TRUE(text == c.text) << "got "
                                << (text ? std::to_string(text->size()) + " bytes: " + text->substr(0, 60) : "none");
}

// The phrase takes 22 bytes in UTF-8, so 4546 repeats give 100,012 bytes, or 25 parts of at most
// 4096. The third part starts at byte 12,288, which is 12 bytes into a phrase and inside the
// two-byte "Л": a reader that decoded each part by itself would damage that letter.
const std::string kLarge = [] {
    std::string text;
    while (text.size() < 100'000) text += "Zeile ünd Линия ";
    return text;
}();

// In Latin-1 the byte E9 is "é", and the lone FF, which UTF-8 never contains, comes back as
// U+FFFD. An empty text is still a text, whereas an owner that offers just an image is reported as
// owning the selection with no text.
INSTANTIATE_TEST_SUITE_P(
    Owners, ReadsTheOwnersText,
    ::testing::Values(ReadCase{"Utf8", SelectionProbe::text("Grüße, мир, 世界 🚀"), 0, "Grüße, мир, 世界 🚀"},
                      ReadCase{"Latin1OfAnOlderClient", {{"STRING", QByteArray("Caf\xE9")}}, 0, "Café"},
                      ReadCase{"IllFormedUtf8Mended",
                               {{"UTF8_STRING", QByteArray("a\xFF"
                                                           "b")}},
                               0,
                               "a\uFFFDb"},
                      ReadCase{"Empty", SelectionProbe::text(""), 0, ""},
                      ReadCase{"ImageOnly", SelectionProbe::image(), 0, std::nullopt},
                      ReadCase{"InParts", SelectionProbe::text(kLarge), 4096, kLarge}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(X11ClipboardTest, WithoutAnOwnerThereIsNoText) {
    for (const auto selection : {Selection::clipboard, Selection::primary}) {
        const auto read = this->read(selection);
        EXPECT_FALSE(read.owned);
        EXPECT_EQ(read.text, std::nullopt);
    }
}

TEST_F(X11ClipboardTest, ServesItsTextInBothSelectionsAfterAWriteUntilAnotherClientTakesOne) {
    // One write has to claim both selections. Cyrillic has no Latin-1 form, so STRING is refused
    // and left out of TARGETS; "Café" below has one, and STRING is then listed last.
    ASSERT_TRUE(write("Привет, мир"));
    EXPECT_EQ(probeReads(probe, "UTF8_STRING"), "Привет, мир");
    EXPECT_EQ(probeReads(probe, "UTF8_STRING", Selection::primary), "Привет, мир");
    EXPECT_EQ(probeReads(probe, "TEXT"), "Привет, мир");
    EXPECT_EQ(probeReads(probe, "STRING"), std::nullopt) << "not Latin-1";
    EXPECT_EQ(probeReads(probe, "TARGETS"), "TARGETS UTF8_STRING text/plain;charset=utf-8 TEXT");
    EXPECT_EQ(probeReads(probe, "image/png"), std::nullopt);
    EXPECT_EQ(read().text, "Привет, мир");

    ASSERT_TRUE(write("Café"));
    SelectionProbe later(xvfb.displayName());
    EXPECT_EQ(probeReads(later, "STRING"), "Caf\xE9");
    EXPECT_EQ(probeReads(later, "TARGETS"), "TARGETS UTF8_STRING text/plain;charset=utf-8 TEXT STRING");

    // Takes the clipboard selection alone, so the primary one must go on serving "Café".
    later.own(SelectionProbe::text("theirs"));
    EXPECT_EQ(read().text, "theirs");
    EXPECT_EQ(probeReads(probe, "UTF8_STRING"), "theirs");
    EXPECT_EQ(probeReads(probe, "UTF8_STRING", Selection::primary), "Café") << "the other selection is still ours";
}

TEST_F(X11ClipboardTest, AReadLeavesTheMainLoopFreeAndAsksTheNextOwnerWhenTheFirstHangs) {
    // The probe owns the selection but stays silent, so the read below cannot finish by its
    // answer.
    probe.answers = false;
    probe.own(SelectionProbe::text("never sent"));
    std::optional<std::string> text;
    bool done = false;
    // The coroutine takes what it writes as parameters: a lambda's captures would go with the
    // closure at the end of this statement.
    auto reading = [](X11Clipboard &from, std::optional<std::string> &text, bool &done) -> QCoro::Task<> {
        text = (co_await from.readText({}, Selection::clipboard)).text;
        done = true;
    }(*clipboard, text, done);
    bool loopRan = false;
    // Fires only if the main loop runs while the read is pending; `done` being false afterwards
    // shows that the read was indeed still waiting.
    QTimer::singleShot(0, [&] { loopRan = true; });
    EXPECT_TRUE(eventually([&] { return loopRan; }));
    EXPECT_FALSE(done);

    // A change of owner during the read must lead to a new request: "fresh" can come from this
    // client only.
    SelectionProbe next(xvfb.displayName());
    next.own(SelectionProbe::text("fresh"));
    EXPECT_TRUE(eventually([&] { return done; }));
    EXPECT_EQ(text, "fresh");
}

TEST_F(X11ClipboardTest, AnswersWhatIsLeftWhenTheServerGoes) {
    probe.own(SelectionProbe::text("x"));
    // With the server gone the owner is out of reach: the read must end with no text and the write
    // must report false, instead of waiting on.
    xvfb.stop();
    EXPECT_EQ(read().text, std::nullopt);
    EXPECT_FALSE(write("y"));
}

}  // namespace
}  // namespace tolvan::clipboard
