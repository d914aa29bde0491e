// Copy and paste with a focused application on an Xvfb display of the test's own: the
// shortcuts pressed through XTest, the probe client copying its selection and pasting.
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "clipboard/X11Clipboard.h"
#include "clipboard/testing/SelectionProbe.h"
#include "hostsession/SystemClipboardCoordinator.h"

#include <gtest/gtest.h>
// After GoogleTest and Qt, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolvan::hostsession {
namespace {

using clipboard::SelectionProbe;
using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;

// Control and the letter, as the host's own poster presses them.
class XTestShortcuts final : public ShortcutPoster {
public:
    explicit XTestShortcuts(Display *display) : m_display(display) {}
    bool post(Shortcut shortcut) override {
        const KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
        const KeyCode letter = XKeysymToKeycode(m_display, shortcut == Shortcut::copy ? XK_c : XK_v);
        XTestFakeKeyEvent(m_display, control, True, 0);
        XTestFakeKeyEvent(m_display, letter, True, 0);
        XTestFakeKeyEvent(m_display, letter, False, 0);
        XTestFakeKeyEvent(m_display, control, False, 0);
        XSync(m_display, False);
        return true;
    }

private:
    Display *m_display;
};

class ClipboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        clipboard = clipboard::X11Clipboard::open(xvfb.displayName());
        ASSERT_TRUE(clipboard);
        ASSERT_TRUE(application.isConnected());
        application.focus();
        shortcuts.emplace(xvfb.display());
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
    std::optional<XTestShortcuts> shortcuts;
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
