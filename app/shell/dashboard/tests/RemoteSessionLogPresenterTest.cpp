/*
 * Checks the texts of the remote session log, first the formatting functions alone and then a
 * presenter over a real store. The store writes to a temporary directory and takes its time from a
 * ManualClock. Activity goes into the store under connection ids, the clock is drained, and the
 * presenter is read back as totals, sessions and devices.
 */
#include "async/testing/ManualClock.h"
#include "shell/dashboard/RemoteSessionLogPresenter.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace tolvan::dashboard {
namespace {

using namespace std::chrono_literals;
using protocol::ControllerDeviceFamily;

TEST(RemoteLogTextTest, Durations) {
    // Fractions are cut off, not rounded, and negative or NaN input gives zero. Hours appear from
    // 3600 on, and minutes are then padded: 3725 is 3600 + 2 * 60 + 5, hence 1:02:05.
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{0, "0:00"},  {59.9, "0:59"}, {3599, "59:59"}, {3600, "1:00:00"},       {3725, "1:02:05"},
                 {-4, "0:00"}, {NAN, "0:00"},  {600, "10:00"},  {36000 + 61, "10:01:01"}};
    for (const auto &c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

TEST(RemoteLogTextTest, FamiliesAndCounts) {
    const struct {
        ControllerDeviceFamily family;
        const char *symbol, *label;
    } cases[] = {{ControllerDeviceFamily::iPhone, "iphone", "iPhone"},
                 {ControllerDeviceFamily::iPad, "ipad", "iPad"},
                 {ControllerDeviceFamily::mac, "laptopcomputer", "Mac"},
                 {ControllerDeviceFamily::unknown, "display", "Controller"}};
    for (const auto &c : cases) {
        EXPECT_EQ(familySymbol(c.family), c.symbol);
        EXPECT_EQ(familyLabel(c.family), c.label);
    }
    // Only one is singular; zero takes the plural.
    EXPECT_EQ(connectionCountText(0), "0 connections");
    EXPECT_EQ(connectionCountText(1), "1 connection");
    EXPECT_EQ(connectionCountText(2), "2 connections");
}

TEST(RemoteLogPresenterTest, FollowsTheLogFromEmptyToLiveAndEnded) {
    QTemporaryDir dir;
    async::ManualClock clock;
    hostsession::RemoteSessionLogStore store(dir.filePath("log.json"), clock);
    RemoteSessionLogPresenter log(store);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.totalText(), "0:00");
    EXPECT_EQ(log.connectionsText(), "0");
    EXPECT_TRUE(log.devices().empty());

    const host::ConnectedHostDevice phone{protocol::Uuid::random(), protocol::Uuid::random(), "Anna's iPhone",
                                          ControllerDeviceFamily::iPhone};
    const host::ConnectedHostDevice mac{protocol::Uuid::random(), std::nullopt, "Studio", ControllerDeviceFamily::mac};
    const auto t0 = clock.wallTime();
    store.recordActivity(phone.id, phone, t0);
    // A second activity under the same id extends the session instead of opening another, here to
    // 65 seconds.
    store.recordActivity(phone.id, phone, t0 + 65s);
    // endSession takes no time argument, so the clock is first moved to the time of the last
    // activity.
    clock.advance(65s);
    store.endSession(phone.id);
    // A new connection id with the same clientDeviceId: a third session in the log, but still the
    // same device.
    const host::ConnectedHostDevice phoneAgain{protocol::Uuid::random(), phone.clientDeviceId, "Anna's iPhone",
                                               ControllerDeviceFamily::iPhone};
    store.recordActivity(phoneAgain.id, phoneAgain, t0 + 100s);
    store.recordActivity(mac.id, mac, t0 + 200s);
    store.recordActivity(mac.id, mac, t0 + 3800s);
    clock.drain();

    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.connectionsText(), "3");
    // The phone's first session gives 65 s, its second has a single activity and gives 0, and the
    // Mac's runs from 200 to 3800 and gives 3600: 3665 s in all.
    EXPECT_EQ(log.totalText(), "1:01:05");
    const auto sessions = log.sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].name, "Studio") << "newest first";
    EXPECT_TRUE(sessions[0].live);
    EXPECT_EQ(sessions[0].trailingText(), "Live");
    EXPECT_EQ(sessions[0].duration, "1:00:00") << "a live session runs to its last activity";
    EXPECT_EQ(sessions[2].duration, "1:05");
    EXPECT_FALSE(sessions[2].live);
    EXPECT_FALSE(sessions[2].showsTrailing()) << "an ended session has nothing after its name";
    const auto devices = log.devices();
    // Three sessions fold into two devices. The Mac has no clientDeviceId and still gets an entry
    // of its own.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Studio");
    EXPECT_EQ(devices[0].trailingText(), "1 connection");
    EXPECT_EQ(devices[0].symbol, "laptopcomputer");
    EXPECT_EQ(devices[0].tileLetter(), "M");
    EXPECT_EQ(devices[1].trailingText(), "2 connections");
    EXPECT_EQ(devices[1].detail, "iPhone");

    store.endSession(mac.id);
    clock.drain();
    EXPECT_FALSE(log.sessions()[0].live);
    // Saving has to finish while the temporary directory still exists.
    store.waitForSaves();
}

}  // namespace
}  // namespace tolvan::dashboard
