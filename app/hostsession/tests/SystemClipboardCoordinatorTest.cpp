// Copy and paste on the host's clipboard on virtual time: the shortcut pressed, the change of
// owner awaited for 25 checks 0.05 s apart, the 16 KB limit in UTF-8 bytes, each failure's text.
#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "clipboard/testing/InMemoryClipboard.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "hostsession/testing/RecordingShortcutPoster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tolvan::hostsession {
namespace {

using namespace std::chrono_literals;
using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;
using protocol::RemoteClipboardResult;
using Shortcut = ShortcutPoster::Shortcut;
using ::testing::ElementsAre;

// A result as it goes on the wire, so that a failed comparison shows every field.
std::string wire(const RemoteClipboardResult &result) {
    return protocol::dumpJson(result.toJson());
}

// `n` bytes of UTF-8 in two-byte characters, and one more byte when `n` is odd.
std::string utf8Bytes(std::size_t n) {
    std::string text;
    while (text.size() + 2 <= n) text += "é";
    if (text.size() < n) text += "a";
    return text;
}

class ClipboardCoordinatorTest : public ::testing::Test {
protected:
    // Starts the command; its answer lands in `answer` when it comes.
    void start(RemoteClipboardCommand c, std::stop_token stop = {}) {
        command = c;
        task.emplace([](SystemClipboardCoordinator &coordinator, RemoteClipboardCommand c, std::stop_token stop,
                        std::optional<RemoteClipboardResult> &answer, bool &cancelled) -> QCoro::Task<> {
            try {
                answer = co_await coordinator.perform(stop, c);
            } catch (const async::Cancelled &) {
                cancelled = true;
            }
        }(coordinator, c, stop, answer, cancelled));
        clock.drain();
    }
    RemoteClipboardResult failure(const char *message) const {
        return {command.requestID, command.operation, false, std::nullopt, std::string(message)};
    }
    RemoteClipboardResult success(std::optional<std::string> text) const {
        return {command.requestID, command.operation, true, std::move(text), std::nullopt};
    }
    // The application copies `text` (none: an image) `after` the shortcut.
    void copiesOnShortcut(std::optional<std::string> text, std::chrono::milliseconds after = 0ms) {
        shortcuts.onPost = [this, text, after](Shortcut) {
            const auto copy = [this, text] { text ? clipboard.copy(*text) : clipboard.copyImage(); };
            if (after == 0ms) {
                copy();
            } else {
                clock.startTimer(after, copy);
            }
        };
    }

    async::ManualClock clock;
    clipboard::InMemoryClipboard clipboard;
    RecordingShortcutPoster shortcuts;
    SystemClipboardCoordinator coordinator{clipboard, shortcuts, clock};
    RemoteClipboardCommand command;
    std::optional<RemoteClipboardResult> answer;
    bool cancelled = false;
    std::optional<QCoro::Task<>> task;
};

const RemoteClipboardCommand kCopy{protocol::Uuid::random(), RemoteClipboardOperation::copy, std::nullopt};

struct CopyCase {
    const char *name;
    std::optional<std::chrono::milliseconds> copiedAfter;  // none: nothing is copied
    std::optional<std::string> copied;                     // none: an image
    std::chrono::milliseconds answeredAt;
    bool succeeds;
    const char *message;
};

class Copy : public ClipboardCoordinatorTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(Copy, AnswersWhenTheClipboardChangedOrTheChecksRanOut) {
    const auto &c = GetParam();
    if (c.copiedAfter) copiesOnShortcut(c.copied, *c.copiedAfter);
    start(kCopy);
    EXPECT_THAT(shortcuts.posted, ElementsAre(Shortcut::copy));
    if (c.answeredAt > 0ms) {
        clock.advance(c.answeredAt - 1ms);
        EXPECT_FALSE(answer) << "answered before " << c.answeredAt.count() << " ms";
        clock.advance(1ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(wire(*answer), wire(c.succeeds ? success(c.copied) : failure(c.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Copy,
    ::testing::Values(
        CopyCase{"TextAtOnce", 0ms, "naïve 日本語", 0ms, true, nullptr},
        CopyCase{"TextAtTheSecondCheck", 30ms, "late", 50ms, true, nullptr},
        CopyCase{"TextAtTheLastCheck", 1200ms, "last", 1200ms, true, nullptr},
        CopyCase{"TextAfterTheLastCheck", 1210ms, "too late", 1250ms, false, "Nothing was copied from the Mac."},
        CopyCase{"NothingSelected", std::nullopt, std::nullopt, 1250ms, false, "Nothing was copied from the Mac."},
        CopyCase{"Image", 0ms, std::nullopt, 0ms, false, "The selected Mac content is not text."},
        CopyCase{"EmptyText", 0ms, "", 0ms, false, "The selected Mac content is not text."},
        CopyCase{"ExactlyTheLimit", 0ms, utf8Bytes(16384), 0ms, true, nullptr},
        CopyCase{"OneByteOver", 0ms, utf8Bytes(16385), 0ms, false, "The copied text is larger than 16 KB."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClipboardCoordinatorTest, CopyWithoutEventPostingAsksForThePermission) {
    shortcuts.refuses = true;
    start(kCopy);
    ASSERT_TRUE(answer);
    EXPECT_EQ(wire(*answer), wire(failure("Accessibility permission is required to copy from the Mac.")));
}

TEST_F(ClipboardCoordinatorTest, EachCopyWatchesForAChangeAfterItsOwnStart) {
    copiesOnShortcut("first", 100ms);
    start(kCopy);
    clock.advance(100ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "first");

    shortcuts.onPost = nullptr;  // the second finds nothing new to copy
    answer.reset();
    start(kCopy);
    clock.advance(1249ms);
    EXPECT_FALSE(answer);
    clock.advance(1ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(wire(*answer), wire(failure("Nothing was copied from the Mac.")));
}

TEST_F(ClipboardCoordinatorTest, AStoppedCopyEndsWithoutAnAnswer) {
    std::stop_source stop;
    start(kCopy, stop.get_token());
    clock.advance(500ms);
    stop.request_stop();
    clock.drain();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(answer);
}

struct PasteCase {
    const char *name;
    std::optional<std::string> text;
    bool writeFails;
    bool postingFails;
    const char *message;  // none: it succeeds
    bool clipboardReplaced;
    bool pressesPaste;
};

class Paste : public ClipboardCoordinatorTest, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(Paste, WritesTheClipboardThenPressesPaste) {
    const auto &c = GetParam();
    clipboard.copy("before");
    clipboard.refusesWrites = c.writeFails;
    shortcuts.refuses = c.postingFails;
    start({protocol::Uuid::random(), RemoteClipboardOperation::paste, c.text});
    ASSERT_TRUE(answer);
    EXPECT_EQ(wire(*answer), wire(c.message ? failure(c.message) : success(std::nullopt)));
    EXPECT_EQ(clipboard.text, c.clipboardReplaced ? c.text : std::optional<std::string>("before"));
    EXPECT_EQ(shortcuts.posted, c.pressesPaste ? std::vector{Shortcut::paste} : std::vector<Shortcut>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Paste,
    ::testing::Values(
        PasteCase{"Text", "Grüße, 世界", false, false, nullptr, true, true},
        PasteCase{"ExactlyTheLimitInMultiByteCharacters", utf8Bytes(16384), false, false, nullptr, true, true},
        PasteCase{"OneByteOver", utf8Bytes(16385), false, false, "The clipboard text is larger than 16 KB.", false,
                  false},
        PasteCase{"NoText", std::nullopt, false, false, "The iPhone or iPad clipboard has no text.", false, false},
        PasteCase{"EmptyText", "", false, false, "The iPhone or iPad clipboard has no text.", false, false},
        PasteCase{"ClipboardRefusesTheWrite", "x", true, false, "The Mac clipboard could not be updated.", false,
                  false},
        PasteCase{"NoEventPostingKeepsTheNewText", "kept", false, true,
                  "Accessibility permission is required to paste on the Mac.", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::hostsession
