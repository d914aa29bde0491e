#pragma once
// Steps of a whole session that the end-to-end tests share, whatever route the session takes:
// what an X probe on the host's display saw, the clipboard both ways and the switch to the
// other display, each checked with GoogleTest's assertions. Main thread only.
#include "ControllerStand.h"
#include "LocalStand.h"
#include "clipboard/testing/SelectionProbe.h"
#include "core/RemoteClipboardCommand.h"
#include "input/testing/InputProbe.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvan::e2e {

// The probe's events until `done` holds of all seen so far, or 10 s passed.
template <class Done>
std::vector<input::InputProbe::Event> seenUntil(input::InputProbe &probe, Done done) {
    std::vector<input::InputProbe::Event> seen;
    eventually(
        [&] {
            for (auto &e : probe.take()) seen.push_back(std::move(e));
            return done(seen);
        },
        10s);
    return seen;
}

// The text the probe's key presses typed.
inline std::string typed(const std::vector<input::InputProbe::Event> &events) {
    std::string text;
    for (const auto &e : events)
        if (e.kind == input::InputProbe::Event::Kind::keyPress) text += e.text;
    return text;
}

// The host application's session log below its home folder.
inline QString sessionLog(const QString &home) {
    QFile file(QDir(home).filePath("data/com.dovrel.vimbrel/remote-session-log-v1.json"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What is selected on the host lands on the controller's pasteboard, with no key pressed on the
// host; the controller's text is pasted there with the paste shortcut and nothing else.
inline void expectClipboardBothWays(ControllerStand &controller, const QString &display) {
    clipboard::SelectionProbe application(display);
    ASSERT_TRUE(application.isConnected());
    application.focus();
    application.own(clipboard::SelectionProbe::text("copied on the host"), clipboard::Selection::primary);
    controller.model->sendClipboardCommand(
        {protocol::Uuid::random(), protocol::RemoteClipboardOperation::copy, std::nullopt}, QStringLiteral("Copying…"));
    const auto &state = controller.state();
    EXPECT_TRUE(eventually([&] { return controller.pasteboard.contents == "copied on the host"; }, 15s))
        << (state.clipboardNotice.value() ? state.clipboardNotice.value()->toStdString() : "no notice");
    controller.pasteboard.contents = QStringLiteral("pasted from the controller");
    controller.model->pasteLocalClipboard();
    ASSERT_TRUE(eventually([&] { return !application.received().empty(); }, 15s)) << "no paste reached the host";
    EXPECT_EQ(application.received().back(), "pasted from the controller");
    EXPECT_EQ(application.keys(), (std::vector<std::string>{"Shift_L", "Shift+Insert"}));
}

// The display other than `mainDisplay` is chosen: its pictures (640 × 480) come instead.
inline void expectSwitchToTheOtherDisplay(ControllerStand &controller, std::uint32_t mainDisplay) {
    const auto &state = controller.state();
    const auto displays = state.availableDisplays.value();
    const auto side = std::ranges::find_if(displays, [&](const auto &d) { return d.id() != mainDisplay; });
    ASSERT_NE(side, displays.end());
    controller.model->selectDisplay(side->id());
    EXPECT_TRUE(eventually(
        [&] { return state.activeDisplayID.value() == side->id() && controller.frames->size() == QSize(640, 480); },
        30s));
}

}  // namespace tolvan::e2e
