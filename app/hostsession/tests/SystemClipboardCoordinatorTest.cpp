// Copy and paste on the host's selections in memory: a copy takes what the person selected,
// else what the clipboard holds, and presses no key; a paste fills both selections and presses
// the paste shortcut; the 16 KB limit in UTF-8 bytes, each failure's text.
#include "async/Cancelled.h"
#include "async/testing/RunTask.h"
#include "clipboard/testing/InMemoryClipboard.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "hostsession/testing/RecordingShortcutPoster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvan::hostsession {
namespace {

using clipboard::Selection;
using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;
using protocol::RemoteClipboardResult;

// A result as it goes on the wire, so that a failed comparison shows every field.
std::string wire(const RemoteClipboardResult &result) {
    return protocol::dumpJson(result.toJson());
}

// `n` bytes of UTF-8 in two-byte characters, and one more byte when `n` is odd.
std::string utf8Bytes(std::size_t n) {
    // Two-byte characters make the byte count differ from the character count: 16384 gives 8192
    // characters, and 16385 gives the same 8192 plus one "a". A limit counted in characters would
    // let both through.
    std::string text;
    while (text.size() + 2 <= n) text += "é";
    if (text.size() < n) text += "a";
    return text;
}

// Runs one command against a clipboard and a shortcut poster held in memory. perform() remembers
// the command, and success() and failure() build the expected result from it, so they are to be
// called after perform().
class ClipboardCoordinatorTest : public ::testing::Test {
protected:
    RemoteClipboardResult perform(RemoteClipboardCommand c) {
        // Kept before the run because the expected result must echo this request id and operation.
        command = c;
        return async::runTask(coordinator.perform({}, c));
    }
    RemoteClipboardResult failure(const char *message) const {
        // A failure carries a message and no text; success() below is the reverse, and for a paste
        // it has neither.
        return {command.requestID, command.operation, false, std::nullopt, std::string(message)};
    }
    RemoteClipboardResult success(std::optional<std::string> text) const {
        return {command.requestID, command.operation, true, std::move(text), std::nullopt};
    }

    clipboard::InMemoryClipboard clipboard;
    RecordingShortcutPoster shortcuts;
    // Declared after the clipboard and the poster, since members are constructed in the order of
    // declaration and the coordinator is built from those two.
    SystemClipboardCoordinator coordinator{clipboard, shortcuts};
    RemoteClipboardCommand command;
};

// All copy cases share this one request id, drawn once when the test program starts.
const RemoteClipboardCommand kCopy{protocol::Uuid::random(), RemoteClipboardOperation::copy, std::nullopt};

// What a selection holds: nothing (no owner), an image (an owner without text), or a text.
struct Held {
    // Tells an image from nothing at all: both have no text, but they lead to different failure
    // messages.
    bool owned = false;
    std::optional<std::string> text;
};
const Held kNothing{};
const Held kImage{true, std::nullopt};
// An empty string still makes an owner, so text("") is a held selection without usable content,
// unlike kNothing.
Held text(std::string t) { return {true, std::move(t)}; }

// Either text or message is set in a row; the test picks success or failure by whether text is
// there.
struct CopyCase {
    const char *name;
    Held selected;  // the primary selection
    Held copied;    // the clipboard
    std::optional<std::string> text;  // none: the copy fails with `message`
    const char *message;
};

class Copy : public ClipboardCoordinatorTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(Copy, TakesTheSelectionThenTheClipboardAndPressesNoKey) {
    const auto &c = GetParam();
    // A selection that is not owned is left untouched, so the clipboard sees no owner rather than
    // an owner with no text.
    if (c.selected.owned) clipboard.hold(Selection::primary, c.selected.text);
    if (c.copied.owned) clipboard.hold(Selection::clipboard, c.copied.text);
    const auto result = perform(kCopy);
    EXPECT_EQ(wire(result), wire(c.text ? success(c.text) : failure(c.message)));
    EXPECT_EQ(shortcuts.pastes, 0);
}

// An image or an empty text in the primary selection passes the turn to the clipboard. When
// neither gives text, the message depends on ownership: no owner anywhere means nothing was
// copied, any owner means the content is not text. Size does not pass the turn on: with 16385
// bytes selected and "short" on the clipboard, the copy fails instead of returning "short".
INSTANTIATE_TEST_SUITE_P(
    Cases, Copy,
    ::testing::Values(
        CopyCase{"Selected", text("naïve 日本語"), text("copied earlier"), "naïve 日本語", nullptr},
        CopyCase{"OnlyCopied", kNothing, text("copied earlier"), "copied earlier", nullptr},
        CopyCase{"SelectedImageCopiedText", kImage, text("copied earlier"), "copied earlier", nullptr},
        CopyCase{"EmptySelection", text(""), text("copied earlier"), "copied earlier", nullptr},
        CopyCase{"NothingAnywhere", kNothing, kNothing, std::nullopt, "Nothing was copied from the Mac."},
        CopyCase{"Images", kImage, kImage, std::nullopt, "The selected Mac content is not text."},
        CopyCase{"EmptyTexts", text(""), kNothing, std::nullopt, "The selected Mac content is not text."},
        CopyCase{"ExactlyTheLimit", text(utf8Bytes(16384)), kNothing, utf8Bytes(16384), nullptr},
        CopyCase{"OneByteOver", text(utf8Bytes(16385)), text("short"), std::nullopt,
                 "The copied text is larger than 16 KB."}),
    [](const auto &info) { return std::string(info.param.name); });

// The two failure switches set up the fakes; the last three fields are what must be seen
// afterwards, whether or not the paste succeeds.
struct PasteCase {
    const char *name;
    std::optional<std::string> text;
    bool writeFails;
    bool postingFails;
    const char *message;  // none: it succeeds
    bool selectionsReplaced;
    bool pressesPaste;
};

class Paste : public ClipboardCoordinatorTest, public ::testing::WithParamInterface<PasteCase> {};

// Both selections start with different old texts, so a row can show that each was replaced or that
// each was left as it was.
TEST_P(Paste, FillsBothSelectionsThenPressesPaste) {
    const auto &c = GetParam();
    clipboard.hold(Selection::clipboard, "copied before");
    clipboard.hold(Selection::primary, "selected before");
    clipboard.refusesWrites = c.writeFails;
    shortcuts.refuses = c.postingFails;
    std::optional<std::string> heldAtPaste;
    // Reads the primary selection at the moment of the press. Checking it after perform() would
    // not show whether the text was there before the shortcut.
    shortcuts.onPaste = [&] { heldAtPaste = clipboard.text(Selection::primary); };
    const auto result = perform({protocol::Uuid::random(), RemoteClipboardOperation::paste, c.text});
    EXPECT_EQ(wire(result), wire(c.message ? failure(c.message) : success(std::nullopt)));
    // For a refused paste the old text must still be there, so neither selection may have been
    // touched.
    EXPECT_EQ(clipboard.text(Selection::clipboard), c.selectionsReplaced ? c.text : "copied before");
    EXPECT_EQ(clipboard.text(Selection::primary), c.selectionsReplaced ? c.text : "selected before");
    EXPECT_EQ(shortcuts.pastes, c.pressesPaste ? 1 : 0);
    if (c.pressesPaste) {
        EXPECT_EQ(heldAtPaste, c.text) << "the paste was pressed before the text was there";
    }
}

// Missing, empty and oversized text is refused with the old selections intact and no key pressed.
// A refused write also stops before the shortcut. If only the shortcut fails, the command fails
// but the new text stays in both selections, so the person can still paste by hand. The row of
// exactly 16384 bytes succeeds, which makes the limit inclusive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Paste,
    ::testing::Values(
        PasteCase{"Text", "Grüße, 世界", false, false, nullptr, true, true},
        PasteCase{"ExactlyTheLimitInMultiByteCharacters", utf8Bytes(16384), false, false, nullptr, true, true},
        PasteCase{"OneByteOver", utf8Bytes(16385), false, false, "The clipboard text is larger than 16 KB.", false,
                  false},
        PasteCase{"NoText", std::nullopt, false, false, "The iPhone or iPad clipboard has no text.", false, false},
        PasteCase{"EmptyText", "", false, false, "The iPhone or iPad clipboard has no text.", false, false},
        PasteCase{"SelectionsRefuseTheWrite", "x", true, false, "The Mac clipboard could not be updated.", false,
                  false},
        PasteCase{"NoEventPostingKeepsTheNewText", "kept", false, true,
                  "Accessibility permission is required to paste on the Mac.", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::hostsession
