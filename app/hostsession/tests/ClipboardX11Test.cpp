// Copy and paste with a focused application on an Xvfb display of the test's own: the
// host's shortcuts pressed through its XTest poster, the probe client copying its selection and pasting.
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "clipboard/X11Clipboard.h"
#include "clipboard/testing/SelectionProbe.h"
#include "hostsession/EventPosterShortcuts.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "input/XTestEventPoster.h"

#include <gtest/gtest.h>

namespace tolvan::hostsession {
namespace {

using clipboard::SelectionProbe;
using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;

class ClipboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        clipboard = clipboard::X11Clipboard::open(xvfb.displayName());
        ASSERT_TRUE(clipboard);
        ASSERT_TRUE(application.isConnected());
        application.focus();
        poster.emplace(xvfb.displayName());
        poster->sync();  // connected, so that the first shortcut is posted
        shortcuts.emplace(*poster);
        coordinator.emplace(*clipboard, *shortcuts, clock);
    }
    protocol::RemoteClipboardResult perform(RemoteClipboardOperation operation,
                                            std::optional<std::string> text = std::nullopt) {
        return async::runTask(coordinator->perform({}, {protocol::Uuid::random(), operation, std::move(text)}));
    }

    capture::XvfbServer xvfb{QSize(640, 480)};
    SelectionProbe application{xvfb.displayName()};  // the focused application
    std::unique_ptr<clipboard::X11Clipboard> clipboard;
    async::SystemClock clock;
    std::optional<input::XTestEventPoster> poster;
    std::optional<EventPosterShortcuts> shortcuts;
    std::optional<SystemClipboardCoordinator> coordinator;
};

struct CopyCase {
    const char *name;
    SelectionProbe::Content selection;
    std::optional<std::string> text;  // none: the copy fails with `message`
    const char *message;
};

class Copy : public ClipboardX11Test, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(Copy, AnswersWithWhatTheApplicationCopied) {
    const auto &c = GetParam();
    application.selection = c.selection;
    application.incrementalAbove = 4096;
    const auto result = perform(RemoteClipboardOperation::copy);
    EXPECT_EQ(result.succeeded, c.text.has_value());
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.message, c.message ? std::optional<std::string>(c.message) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Copy,
    ::testing::Values(CopyCase{"NonLatinText", SelectionProbe::text("Grüße, 世界 ✓"), "Grüße, 世界 ✓", nullptr},
                      CopyCase{"Image", SelectionProbe::image(), std::nullopt, "The selected Mac content is not text."},
                      CopyCase{"LargeTextSentInParts", SelectionProbe::text(std::string(100'000, 'x')), std::nullopt,
                               "The copied text is larger than 16 KB."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClipboardX11Test, PasteReachesTheApplicationAndStaysOnTheClipboard) {
    const auto result = perform(RemoteClipboardOperation::paste, "Привет, мир ✓");
    EXPECT_TRUE(result.succeeded) << result.message.value_or("");
    ASSERT_TRUE(application.waitForReceived(1)) << "Control-V reached the application";
    EXPECT_EQ(application.received()[0], "Привет, мир ✓");

    // Another application pastes the same text later.
    SelectionProbe later(xvfb.displayName());
    later.request("UTF8_STRING");
    ASSERT_TRUE(later.waitForReceived(1));
    EXPECT_EQ(later.received()[0], "Привет, мир ✓");
}

}  // namespace
}  // namespace tolvan::hostsession
