#include "async/testing/RunTask.h"
#include "controller/RemoteSessionState.h"
#include "viewer/VideoSurface.h"
#include "viewer/ViewerTypes.h"
#include "viewer/testing/RecordingInputSession.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tolvan::viewer {
namespace {

using Plane = controller::VideoPicture::Plane;
using async::eventually;
using namespace std::chrono_literals;

// A picture of one colour, given in I420's video range.
controller::VideoPicture solidPicture(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    controller::VideoPicture picture(width, height);
    for (const auto &[plane, value] : {std::pair{Plane::Y, y}, {Plane::U, u}, {Plane::V, v}}) {
        for (int row = 0; row < picture.planeHeight(plane); ++row) {
            std::memset(picture.mutableData(plane) + row * picture.stride(plane), value, picture.planeWidth(plane));
        }
    }
    return picture;
}
const auto white = [](int w, int h) { return solidPicture(w, h, 235, 128, 128); };
const auto red = [](int w, int h) { return solidPicture(w, h, 81, 90, 240); };
const auto blue = [](int w, int h) { return solidPicture(w, h, 41, 240, 110); };

class VideoSurfaceTest : public testing::Test {
protected:
    void SetUp() override {
        window.resize(800, 600);
        surface.setParentItem(window.contentItem());
        surface.setSize(QSizeF(800, 600));
        window.show();
    }
    // Hands `picture` on as the room's render thread would and waits until the surface has it.
    void deliver(const controller::VideoPicture &picture) {
        QSignalSpy drawn(&window, &QQuickWindow::afterRendering);
        track->render(picture);
        QCoreApplication::processEvents();
        ASSERT_TRUE(drawn.count() > 0 || drawn.wait(5000));
    }
    QColor at(int x, int y) { return window.grabWindow().pixelColor(x, y); }

    QQuickWindow window;
    VideoSurface surface;
    std::shared_ptr<controller::RemoteVideoTrack> track = std::make_shared<controller::RemoteVideoTrack>("TR_screen");
};

TEST_F(VideoSurfaceTest, AWideScreenIsLetterboxedOnBlack) {
    surface.setTrack(track);
    deliver(white(1920, 1080));
    EXPECT_EQ(surface.pictureRect(), QRectF(0, 75, 800, 450));

    const QImage shot = window.grabWindow();
    for (const QPoint black : {QPoint(400, 10), QPoint(400, 73), QPoint(400, 527), QPoint(5, 590)}) {
        EXPECT_EQ(shot.pixelColor(black), QColor(Qt::black)) << black.x() << "," << black.y();
    }
    for (const QPoint inside : {QPoint(400, 77), QPoint(1, 300), QPoint(798, 300), QPoint(400, 522)}) {
        EXPECT_GT(shot.pixelColor(inside).lightness(), 240) << inside.x() << "," << inside.y();
    }

    // A resize fits the picture again: now pillarboxed.
    surface.setSize(QSizeF(800, 300));
    EXPECT_EQ(surface.pictureRect(), QRectF(400 - 266.6666666666667, 0, 533.3333333333334, 300));
}

TEST_F(VideoSurfaceTest, AFirstPictureAfterTheBlackGroundWasDrawnIsShown) {
    surface.setTrack(track);
    EXPECT_EQ(at(400, 300), QColor(Qt::black));
    deliver(white(1920, 1080));
    EXPECT_GT(at(400, 300).lightness(), 240);
}

TEST_F(VideoSurfaceTest, OfPicturesArrivingBetweenTwoDrawsTheNewestIsShown) {
    surface.setTrack(track);
    deliver(red(640, 480));
    EXPECT_GT(at(400, 300).red(), 200);

    track->render(red(640, 480));
    track->render(blue(640, 480));
    QSignalSpy drawn(&window, &QQuickWindow::afterRendering);
    ASSERT_TRUE(drawn.wait(5000));
    const QColor shown = at(400, 300);
    EXPECT_GT(shown.blue(), 200);
    EXPECT_LT(shown.red(), 60);
}

TEST(VideoSurfaceSamePixelsTest, ComparesEveryPlanesVisiblePixelsOnly) {
    const auto picture = red(40, 36);
    // The same pixels in planes whose rows lie further apart, with other bytes past each row's end.
    controller::VideoPicture padded(40, 36);
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        EXPECT_GT(padded.stride(plane), picture.planeWidth(plane));
        for (int row = 0; row < picture.planeHeight(plane); ++row) {
            std::memcpy(padded.mutableData(plane) + row * padded.stride(plane),
                        picture.data(plane) + row * picture.stride(plane), picture.planeWidth(plane));
        }
    }
    const auto changedAt = [&](Plane plane, int x, int y) {
        auto changed = red(40, 36);
        changed.mutableData(plane)[y * changed.stride(plane) + x] ^= 1;
        return changed;
    };
    struct Case {
        const char *what;
        controller::VideoPicture other;
        bool same;
    };
    for (const auto &[what, other, same] : {
             Case{"itself", picture, true},
             Case{"another picture of the same colour", red(40, 36), true},
             Case{"the same pixels, rows further apart", padded, true},
             Case{"one luma pixel changed, last row", changedAt(Plane::Y, 39, 35), false},
             Case{"one U pixel changed", changedAt(Plane::U, 0, 0), false},
             Case{"one V pixel changed", changedAt(Plane::V, 19, 17), false},
             Case{"another size", red(40, 38), false},
             Case{"no picture", controller::VideoPicture(), false},
         }) {
        EXPECT_EQ(VideoSurface::samePixels(picture, other), same) << what;
        EXPECT_EQ(VideoSurface::samePixels(other, picture), same) << what;
    }
}

// A picture is converted at the size it is shown at; a resize converts the last one again, so
// that a still screen is shown whole at the new size.
TEST_F(VideoSurfaceTest, AResizeShowsTheLastPictureAgainAtTheNewSize) {
    surface.setTrack(track);
    deliver(red(1920, 1080));

    window.resize(1600, 1200);
    surface.setSize(QSizeF(1600, 1200));
    ASSERT_TRUE(eventually(
        [&] {
            const QImage shot = window.grabWindow();
            return shot.pixelColor(1590, 600).red() > 200 && shot.pixelColor(5, 1045).red() > 200;
        },
        5s))
        << "the picture was not shown whole at 1600 x 900";
    EXPECT_EQ(surface.pictureRect(), QRectF(0, 150, 1600, 900));
}

TEST_F(VideoSurfaceTest, ATrackTakenAwayLeavesBlackAndIsNoLongerWatched) {
    surface.setTrack(track);
    deliver(white(1920, 1080));
    ASSERT_EQ(track->rendererCount(), 1u);

    surface.setTrack(nullptr);
    EXPECT_EQ(track->rendererCount(), 0u);
    EXPECT_TRUE(surface.pictureRect().isEmpty());
    EXPECT_EQ(at(400, 300), QColor(Qt::black));
}

// The session's screen comes over the room or, for a session over the direct tunnel, with the
// tunnel: the surface shows either, and black once it is gone.
TEST_F(VideoSurfaceTest, FollowsTheSessionsRoomTrackOrItsDirectTrack) {
    controller::RemoteSessionState state;
    surface.follow(state);
    for (auto field : {&controller::RemoteSessionState::remoteVideoTrack,
                       &controller::RemoteSessionState::directVideoTrack}) {
        (state.*field).set(track);
        deliver(red(640, 480));
        EXPECT_GT(at(400, 300).red(), 200);

        (state.*field).set(nullptr);
        EXPECT_EQ(track->rendererCount(), 0u);
        EXPECT_EQ(at(400, 300), QColor(Qt::black));
    }
}

TEST_F(VideoSurfaceTest, HoldsPicturesBackWhileTheApplicationIsInTheBackground) {
    controller::RemoteSessionState state;
    surface.follow(state);
    state.remoteVideoTrack.set(track);
    deliver(red(640, 480));

    state.isAppInBackground.set(true);
    EXPECT_FALSE(surface.videoEnabled());
    track->render(blue(640, 480));
    QCoreApplication::processEvents();
    EXPECT_GT(at(400, 300).red(), 200);
    state.isAppInBackground.set(false);
    EXPECT_GT(at(400, 300).blue(), 200);
}

TEST_F(VideoSurfaceTest, AClickTakesTheFocusAndLeavingTheWindowReleasesTheButton) {
    auto session = std::make_shared<RecordingInputSession>();
    session->display = protocol::RemoteDisplay{7, "Main", 1920, 1080};
    surface.setInputSession(session);
    surface.setTrack(track);
    ASSERT_FALSE(surface.hasActiveFocus());

    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(400, 300));
    EXPECT_TRUE(surface.hasActiveFocus());
    ASSERT_THAT(session->sent, testing::Contains(testing::StartsWith("left down x1 0.5 0.5 @7")));

    const auto before = session->sent.size();
    surface.setParentItem(nullptr);
    ASSERT_EQ(session->sent.size(), before + 1);
    EXPECT_EQ(session->sent.back(), "left up x1 no target");
}

TEST(RemoteScreenTest, TheRecoveryOverlayCoversThePictureWhileTheSessionConnects) {
    registerViewerTypes();
    QQmlComponent component(&viewkit::theme::testEngine(),
                            QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Viewer/qml/RemoteScreen.qml")));
    QQuickWindow window;
    window.resize(800, 600);
    std::unique_ptr<QObject> made(component.create());
    ASSERT_TRUE(made) << component.errorString().toStdString();
    auto *screen = qobject_cast<QQuickItem *>(made.get());
    screen->setParentItem(window.contentItem());
    screen->setSize(QSizeF(800, 600));
    auto *surface = screen->findChild<VideoSurface *>("videoSurface");
    auto *overlay = screen->findChild<QQuickItem *>("recoveryOverlay");
    ASSERT_TRUE(surface && overlay);

    controller::RemoteSessionState state;
    surface->follow(state);
    EXPECT_FALSE(overlay->isVisible());
    for (const auto &[next, shown] : {std::pair{protocol::HostConnectionState::connecting(), true},
                                      {protocol::HostConnectionState::connected(), false},
                                      {protocol::HostConnectionState::reconnecting(2), true},
                                      {protocol::HostConnectionState::offline(), false}}) {
        state.connectionState.set(next);
        EXPECT_EQ(overlay->isVisible(), shown);
    }
    state.connectionState.set(protocol::HostConnectionState::reconnecting(1));
    state.statusMessage.set(QStringLiteral("Reconnecting to Alpha…"));
    EXPECT_EQ(overlay->property("statusMessage").toString(), "Reconnecting to Alpha…");
    made.reset();
}

}  // namespace
}  // namespace tolvan::viewer
