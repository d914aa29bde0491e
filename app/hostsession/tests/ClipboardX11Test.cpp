// Copy and paste with real applications on an Xvfb display of the test's own: a terminal running
// a program that a Control-C would interrupt, and a Qt text field. The person selects text
// there with the pointer; the host's copy answers with it and presses no key, and its paste
// (Shift+Insert through the XTest poster) lands in both.
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "clipboard/X11Clipboard.h"
#include "hostsession/EventPosterShortcuts.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "input/XTestEventPoster.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

namespace tolvan::hostsession {
namespace {

using namespace std::chrono_literals;
using protocol::RemoteClipboardOperation;

class ClipboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        ASSERT_TRUE(dir.isValid());
        clipboard = clipboard::X11Clipboard::open(xvfb.displayName());
        ASSERT_TRUE(clipboard);
        poster.emplace(xvfb.displayName());
        poster->sync();  // connected, so that the first shortcut is posted
        shortcuts.emplace(*poster);
        coordinator.emplace(*clipboard, *shortcuts);
    }
    void TearDown() override {
        for (auto &app : apps) {
            app->kill();
            app->waitForFinished();
        }
    }
    protocol::RemoteClipboardResult perform(RemoteClipboardOperation operation,
                                            std::optional<std::string> text = std::nullopt) {
        return async::runTask(coordinator->perform({}, {protocol::Uuid::random(), operation, std::move(text)}));
    }
    QProcess &start(const QString &program, const QStringList &arguments) {
        auto &app = *apps.emplace_back(std::make_unique<QProcess>());
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), xvfb.displayName());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        app.setProcessEnvironment(environment);
        app.start(program, arguments);
        EXPECT_TRUE(app.waitForStarted()) << program.toStdString();
        return app;
    }
    // What the person does with the pointer, as xdotool does it.
    void pointer(const QStringList &arguments) {
        QProcess xdotool;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), xvfb.displayName());
        xdotool.setProcessEnvironment(environment);
        xdotool.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(xdotool.waitForFinished(10000) && xdotool.exitCode() == 0) << arguments.join(' ').toStdString();
    }
    // Waits (5 s at most) until the file holds `text`.
    bool fileHolds(const QString &path, const QString &text) {
        return async::eventually(
            [&] {
                QFile file(path);
                return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text);
            },
            5s);
    }
    // Waits (5 s at most) until an application holds the primary selection: the person's
    // selection is taken as the pointer's button is released, after the copy could be asked for.
    bool selectionTaken() {
        return async::eventually(
            [&] { return async::runTask(clipboard->readText({}, clipboard::Selection::primary)).owned; }, 5s);
    }
    QString read(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    capture::XvfbServer xvfb{QSize(640, 480)};
    QTemporaryDir dir;
    std::unique_ptr<clipboard::X11Clipboard> clipboard;
    std::optional<input::XTestEventPoster> poster;
    std::optional<EventPosterShortcuts> shortcuts;
    std::optional<SystemClipboardCoordinator> coordinator;
    std::vector<std::unique_ptr<QProcess>> apps;
};

TEST_F(ClipboardX11Test, ATerminalsSelectionIsCopiedAndAPasteReachesItsRunningProgram) {
    // The program prints a line, then reads lines until an interrupt, which it writes down.
    const QString out = dir.filePath(QStringLiteral("terminal.out"));
    start(QStringLiteral("xterm"),
          {QStringLiteral("-geometry"), QStringLiteral("60x6+0+0"), QStringLiteral("-e"), QStringLiteral("sh"),
           QStringLiteral("-c"),
           QStringLiteral("trap 'echo interrupted >> \"$0\"' INT; echo 'selected in the terminal'; echo ready >> \"$0\"; "
                          "while read -r line; do echo \"read: $line\" >> \"$0\"; done; echo ended >> \"$0\""),
           out});
    ASSERT_TRUE(fileHolds(out, QStringLiteral("ready"))) << "the terminal did not start its program";
    pointer({QStringLiteral("mousemove"), QStringLiteral("30"), QStringLiteral("8"), QStringLiteral("click"),
             QStringLiteral("--repeat"), QStringLiteral("3"), QStringLiteral("--delay"), QStringLiteral("60"),
             QStringLiteral("1")});
    ASSERT_TRUE(selectionTaken()) << "the terminal did not take the selection";

    const auto copied = perform(RemoteClipboardOperation::copy);
    ASSERT_TRUE(copied.succeeded) << copied.message.value_or("");
    EXPECT_EQ(QString::fromStdString(copied.text.value_or("")).trimmed(), QStringLiteral("selected in the terminal"));

    const auto pasted = perform(RemoteClipboardOperation::paste, "pasted into the terminal ✓\n");
    EXPECT_TRUE(pasted.succeeded) << pasted.message.value_or("");
    // The paste comes after the copy: an interrupt from the copy would be written before it.
    ASSERT_TRUE(fileHolds(out, QStringLiteral("read: pasted into the terminal ✓"))) << read(out).toStdString();
    EXPECT_FALSE(read(out).contains(QStringLiteral("interrupted"))) << read(out).toStdString();
    EXPECT_FALSE(read(out).contains(QStringLiteral("ended"))) << read(out).toStdString();
}

TEST_F(ClipboardX11Test, AQtFieldsSelectionIsCopiedAndAPasteReplacesIt) {
    auto &field = start(QStringLiteral(TOLVAN_CLIPBOARD_TEXT_FIELD), {QStringLiteral("Grüße, 世界 ✓")});
    QString printed;
    const auto sees = [&](const QString &line) {
        return async::eventually(
            [&] {
                printed += QString::fromUtf8(field.readAllStandardOutput());
                return printed.contains(line);
            },
            10s);
    };
    ASSERT_TRUE(sees(QStringLiteral("shown\n"))) << printed.toStdString();
    // The whole text dragged over with the pointer, from its end to its start.
    pointer({QStringLiteral("mousemove"), QStringLiteral("390"), QStringLiteral("20"), QStringLiteral("mousedown"),
             QStringLiteral("1"), QStringLiteral("mousemove"), QStringLiteral("200"), QStringLiteral("20"),
             QStringLiteral("mousemove"), QStringLiteral("1"), QStringLiteral("20"), QStringLiteral("mouseup"),
             QStringLiteral("1")});
    ASSERT_TRUE(selectionTaken()) << "the field did not take the selection";

    const auto copied = perform(RemoteClipboardOperation::copy);
    ASSERT_TRUE(copied.succeeded) << copied.message.value_or("");
    EXPECT_EQ(copied.text, "Grüße, 世界 ✓");

    const auto pasted = perform(RemoteClipboardOperation::paste, "Привет, мир");
    EXPECT_TRUE(pasted.succeeded) << pasted.message.value_or("");
    EXPECT_TRUE(sees(QStringLiteral("text: Привет, мир\n"))) << printed.toStdString();
}

}  // namespace
}  // namespace tolvan::hostsession
