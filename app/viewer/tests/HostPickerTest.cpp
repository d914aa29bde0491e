/*
 * Checks what HostPicker shows and does against a FakePickerSession, with no window involved, and
 * the geometry and clock of the radar. State goes in through session.model and connectable; a
 * picker built on that session returns a screen value, whose texts, flags, colours and opacities
 * are compared with expected ones. Actions run the other way: a tap or press on the picker must
 * leave exactly the expected entries in session.calls. The hosts are shared constants, but
 * sessions are made afresh for each test or table case, so no selection or recorded call carries
 * over. The radar functions take plain values and need no session.
 */
#include "viewer/HostPicker.h"
#include "viewer/testing/FakePickerSession.h"
#include "viewkit/theme/BrandTheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::viewer {
namespace {

using controller::HostAvailability;
using protocol::OnlineHost;
using protocol::Uuid;

// The prefix is one digit short of a full UUID, so id must be exactly one hexadecimal digit: "1"
// gives an identifier ending in 0001. The parsed result is dereferenced without a check, which
// relies on that.
OnlineHost host(const char *id, const char *name) {
    return {*Uuid::parse(std::string("00000000-0000-0000-0000-00000000000") + id), name, {}, std::nullopt, std::nullopt};
}
const OnlineHost alpha = host("1", "Alpha");
const OnlineHost bravo = host("2", "Bravo");
const OnlineHost cedar = host("3", "Cedar");
// The first list holds the online hosts and the second the offline ones. The expected rows keep
// this order, online before offline.
const HostAvailability twoOnlineOneOffline{{alpha, bravo}, {cedar}};

// A copy of a row's text and flags in standard types, so a whole list of rows can be compared in
// one expectation and printed readably when it fails.
struct RowText {
    std::string name;
    bool online;
    bool selected;
    std::string status;
    friend bool operator==(const RowText &, const RowText &) = default;
    // A friend in the type's own namespace, so GoogleTest finds it by argument-dependent lookup
    // and prints the row as text instead of raw bytes.
    friend std::ostream &operator<<(std::ostream &out, const RowText &row) {
        return out << row.name << (row.online ? " online" : " offline") << (row.selected ? " selected " : " ")
                   << row.status;
    }
};

// One session state and the whole screen it must produce. The arrange function receives a fresh
// session; what it leaves alone stays at the fake's defaults.
struct ScreenCase {
    const char *name;
    std::function<void(FakePickerSession &)> arrange;
    bool allowsConnection;
    bool scanning;
    std::string countLine;
    std::vector<RowText> rows;
    // Empty means that no error line may be present, which is different from a line with empty
    // text.
    std::optional<std::string> errorLine;
    bool showsCheckAgain;
    std::string connectTitle;
    bool connectEnabled;
};

// Fills the lists before raising the flag, so the model is never marked as resolved while it still
// holds the earlier lists.
void resolved(FakePickerSession &session, HostAvailability availability) {
    session.model.hostAvailability.set(std::move(availability));
    session.model.hasResolvedHostAvailability.set(true);
}

TEST(HostPickerTest, TheScreenFollowsTheSession) {
    const std::vector<RowText> unselectedRows{
        {"Alpha", true, false, "Online"}, {"Bravo", true, false, "Online"}, {"Cedar", false, false, "Offline"}};
    const std::vector<RowText> bravoSelected{
        {"Alpha", true, false, "Online"}, {"Bravo", true, true, "Online"}, {"Cedar", false, false, "Offline"}};
    // In these rows an empty brace pair means no rows in the rows column and no error in the error
    // column. The count line counts online hosts alone: one online and one offline host give "1
    // Mac found", and two online with one offline give "2 Macs found".
    const std::vector<ScreenCase> cases{
        {"unresolved: scanning", [](auto &) {}, true, true, "Scanning for Macs", {}, {}, false, "Connect", false},
        {"no Macs", [](auto &s) { resolved(s, {}); }, true, false, "0 Macs found", {}, {}, false, "Connect", false},
        {"one online Mac, singular", [](auto &s) { resolved(s, {{alpha}, {cedar}}); }, true, false, "1 Mac found",
         {{"Alpha", true, false, "Online"}, {"Cedar", false, false, "Offline"}}, {}, false, "Connect", false},
        {"two online, one offline, offline not counted",
         [](auto &s) { resolved(s, twoOnlineOneOffline); }, true, false, "2 Macs found", unselectedRows, {}, false,
         "Connect", false},
        {"the second online Mac selected",
         [](auto &s) {
             resolved(s, twoOnlineOneOffline);
             s.model.selectedHostID.set(bravo.hostDeviceId);
             // The button needs the session's consent as well as a selection: the title follows
             // the selected host, while connectEnabled follows this flag.
             s.connectable = true;
         },
         true, false, "2 Macs found", bravoSelected, {}, false, "Connect to Bravo", true},
        {"connections not allowed here",
         [](auto &s) {
             // The session state equals that of the previous case. With connections not allowed,
             // only the button's enabled state changes; the selection and the title "Connect to
             // Bravo" stay.
             resolved(s, twoOnlineOneOffline);
             s.model.selectedHostID.set(bravo.hostDeviceId);
             s.connectable = true;
         },
         false, false, "2 Macs found", bravoSelected, {}, false, "Connect to Bravo", false},
        {"an error, the selected Mac not busy",
         [](auto &s) {
             resolved(s, twoOnlineOneOffline);
             s.model.selectedHostID.set(bravo.hostDeviceId);
             s.model.connectionError.set(QStringLiteral("The Mac did not answer."));
             s.connectable = true;
         },
         true, false, "2 Macs found", bravoSelected, "The Mac did not answer.", false, "Connect to Bravo", true},
        {"the selected Mac busy: check again, no error line",
         [](auto &s) {
             resolved(s, twoOnlineOneOffline);
             s.model.selectedHostID.set(alpha.hostDeviceId);
             s.model.busyHostIDs.set(std::set{alpha.hostDeviceId});
             // The error is set on purpose: a busy selection must suppress it and offer the
             // check-again button in its place, even with connections not allowed.
             s.model.connectionError.set(QStringLiteral("Mac busy"));
             // The row's longer status depends on this field. The next case marks Alpha busy
             // without setting it, and there Alpha's row still reads "Online".
             s.busyText = {alpha.hostDeviceId};
         },
         false, false, "2 Macs found",
         {{"Alpha", true, true, "Mac busy · In use on another device"},
          {"Bravo", true, false, "Online"},
          {"Cedar", false, false, "Offline"}},
         {}, true, "Connect to Alpha", false},
        {"a busy Mac that is not selected leaves the connect button",
         [](auto &s) {
             resolved(s, twoOnlineOneOffline);
             s.model.selectedHostID.set(bravo.hostDeviceId);
             // Busy state matters to the buttons only for the selected host, so Alpha being busy
             // must not replace the connect button for Bravo.
             s.model.busyHostIDs.set(std::set{alpha.hostDeviceId});
             s.connectable = true;
         },
         true, false, "2 Macs found", bravoSelected, {}, false, "Connect to Bravo", true},
        {"the selected Mac dropped offline",
         [](auto &s) {
             resolved(s, twoOnlineOneOffline);
             // The stored selection points into the offline list. It must count as no selection:
             // no row is marked and the title falls back to plain "Connect".
             s.model.selectedHostID.set(cedar.hostDeviceId);
         },
         true, false, "2 Macs found", unselectedRows, {}, false, "Connect", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePickerSession session;
        c.arrange(session);
        // The picker is a temporary that is gone after this statement; the screen is a value of
        // its own and can be read afterwards.
        const HostPickerScreen screen = HostPicker(session, c.allowsConnection).screen();
        EXPECT_EQ(screen.scanning, c.scanning);
        EXPECT_EQ(screen.countLine.toStdString(), c.countLine);
        std::vector<RowText> rows;
        for (const auto &row : screen.rows) {
            rows.push_back({row.name.toStdString(), row.online, row.selected, row.status.toStdString()});
        }
        EXPECT_EQ(rows, c.rows);
        // Converts inside the optional, so a missing line and an empty one remain distinguishable
        // in the comparison.
        EXPECT_EQ(screen.errorLine ? std::optional(screen.errorLine->toStdString()) : std::nullopt, c.errorLine);
        EXPECT_EQ(screen.showsCheckAgain, c.showsCheckAgain);
        EXPECT_EQ(screen.connectTitle.toStdString(), c.connectTitle);
        EXPECT_EQ(screen.connectEnabled, c.connectEnabled);
    }
}

TEST(HostPickerTest, RowsTellTheirStateForAccessibility) {
    FakePickerSession session;
    resolved(session, twoOnlineOneOffline);
    session.model.selectedHostID.set(alpha.hostDeviceId);
    const auto rows = HostPicker(session, true).screen().rows;
    // Stops the test if the count is wrong, because the indexed reads below would otherwise run
    // past the end.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].accessibilityLabel, "Alpha, Online");
    EXPECT_EQ(rows[0].accessibilityValue, "Selected");
    EXPECT_EQ(rows[1].accessibilityValue, "Not selected");
    // The label spells "offline" in lower case, whereas the value of the same row is "Offline";
    // both are compared exactly. For an offline row the value tells the availability instead of
    // the selection.
    EXPECT_EQ(rows[2].accessibilityLabel, "Cedar, offline");
    EXPECT_EQ(rows[2].accessibilityValue, "Offline");
}

// A selected row is gold-tinted with a gold border, an offline one dimmed with a grey dot and no
// selection mark; the connect button dims while it cannot connect.
TEST(HostPickerTest, RowsAndTheConnectButtonLookTheirState) {
    using viewkit::theme::BrandTheme;
    FakePickerSession session;
    resolved(session, twoOnlineOneOffline);
    session.model.selectedHostID.set(alpha.hostDeviceId);
    auto screen = HostPicker(session, true).screen();
    ASSERT_EQ(screen.rows.size(), 3u);
    // The entries run parallel to the rows by index: Alpha is selected, Bravo is online but
    // unselected, Cedar is offline. A change in row order would therefore break every later
    // comparison.
    const struct {
        const char *name;
        QColor fill;
        double border;
        QColor nameColour, dot;
        // Tells whether the place for a selection mark is shown at all, not whether the row is
        // selected: Bravo is unselected and still has it.
        bool mark;
    } looks[] = {
        {"selected", BrandTheme::pickerSelectedRowFill(), 1.5, Qt::white, BrandTheme::pickerOnlineGreen(), true},
        {"online", BrandTheme::pickerRowFill(), 0, Qt::white, BrandTheme::pickerOnlineGreen(), true},
        {"offline", BrandTheme::pickerRowFill(), 0, BrandTheme::pickerOfflineName(), BrandTheme::pickerMarkRing(), false},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(looks[i].name);
        const auto &row = screen.rows[i];
        EXPECT_EQ(row.fill, looks[i].fill);
        EXPECT_EQ(row.borderWidth, looks[i].border);
        EXPECT_EQ(row.nameColour, looks[i].nameColour);
        EXPECT_EQ(row.dotColour, looks[i].dot);
        EXPECT_EQ(row.showsMark, looks[i].mark);
    }
    // Alpha is selected and connections are allowed, yet the button is dim because the session is
    // not connectable so far. A new picker screen is taken after the change, since the one held
    // here is a snapshot.
    EXPECT_EQ(screen.connectOpacity, 0.35);
    session.connectable = true;
    EXPECT_EQ(HostPicker(session, true).screen().connectOpacity, 1);
}

TEST(HostPickerTest, ActionsReachTheSessionOnlyWhereTheyAreEnabled) {
    struct Case {
        const char *name;
        bool allowsConnection;
        bool connectable;
        std::function<void(HostPicker &)> act;
        std::vector<std::string> calls;
    };
    const std::string selectBravo = "select " + bravo.hostDeviceId.toString();
    // Connecting needs both flags: true with true records "connect", and either one false records
    // nothing. Selecting a row and checking again ignore allowsConnection, while tapping an
    // offline row is dropped before it reaches the session.
    const std::vector<Case> cases{
        {"tap an online row", true, false, [](auto &p) { p.tapRow(bravo.hostDeviceId); }, {selectBravo}},
        {"tap an offline row", true, false, [](auto &p) { p.tapRow(cedar.hostDeviceId); }, {}},
        {"rows select without connections", false, false, [](auto &p) { p.tapRow(bravo.hostDeviceId); },
         {selectBravo}},
        {"connect enabled", true, true, [](auto &p) { p.pressConnect(); }, {"connect"}},
        {"connect refused by the session", true, false, [](auto &p) { p.pressConnect(); }, {}},
        {"connect not allowed here", false, true, [](auto &p) { p.pressConnect(); }, {}},
        {"check again whatever is allowed", false, false, [](auto &p) { p.pressCheckAgain(); }, {"recheck"}},
        {"pull to refresh reloads in full", true, false, [](auto &p) { p.pullToRefresh(); }, {"reload forced"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePickerSession session;
        // The picker needs the lists to tell Bravo, which may be selected, from Cedar, which may
        // not.
        resolved(session, twoOnlineOneOffline);
        session.connectable = c.connectable;
        HostPicker picker(session, c.allowsConnection);
        c.act(picker);
        // Compares the full list, so an extra call fails the case just as a missing one does.
        EXPECT_EQ(session.calls, c.calls);
    }
}

TEST(RadarTest, DotsAndSweepAtTwoInstants) {
    // Here x and y are the top left corner of the dot's rectangle, not its middle.
    struct Dot {
        double x, y, side, opacity;
    };
    struct Case {
        double t;
        double sweepTo;
        std::vector<Dot> dots;
    };
    // Alpha's corner (249.7102, 182.1134) with side 12 puts its middle at (255.7102, 188.1134),
    // which is 67.5 from the centre (200, 150), or 0.45 of the radius. Dots keep their places
    // between the two instants; only the opacity changes as the sweep moves on. The sweep goes
    // from -π/2 to π/8 in one second, a rate of one turn in 3.2 seconds. The selected dot has side
    // 16, the others 12.
    const std::vector<Case> cases{
        {0, -1.5707963, {{249.7102, 182.1134, 12, 0.725}, {95.4757, 155.7592, 16, 0.9564},
                         {274.9233, 45.4725, 12, 0.9751}, {200.8793, 271.3143, 12, 0.7638}}},
        {1, 0.3926991, {{249.7102, 182.1134, 12, 0.9751}, {95.4757, 155.7592, 16, 0.7638},
                        {274.9233, 45.4725, 12, 0.5169}, {200.8793, 271.3143, 12, 0.4613}}},
    };
    const OnlineHost delta = host("4", "Delta");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        const RadarFrame frame = radarFrame(QSizeF(400, 300), c.t, {alpha, bravo, cedar, delta}, bravo.hostDeviceId);
        EXPECT_EQ(frame.centre, QPointF(200, 150));
        EXPECT_EQ(frame.radius, 150);
        // The rings lie at 0.35, 0.7 and 1 times the radius of 150, which is half the shorter side
        // of the 400 × 300 area. The first two are products of inexact fractions and get a
        // tolerance.
        EXPECT_THAT(frame.ringRadii, testing::ElementsAre(testing::DoubleNear(52.5, 1e-9),
                                                          testing::DoubleNear(105, 1e-9), 150));
        EXPECT_NEAR(frame.sweepTo, c.sweepTo, 1e-6);
        // The sweep is a wedge that trails its leading edge by 1.1 radians.
        EXPECT_NEAR(frame.sweepFrom, c.sweepTo - 1.1, 1e-6);
        ASSERT_EQ(frame.dots.size(), c.dots.size());
        for (std::size_t i = 0; i < c.dots.size(); ++i) {
            SCOPED_TRACE(i);
            // The table gives positions to four decimals, so the tolerance matches its last digit.
            EXPECT_NEAR(frame.dots[i].rect.x(), c.dots[i].x, 1e-4);
            EXPECT_NEAR(frame.dots[i].rect.y(), c.dots[i].y, 1e-4);
            EXPECT_EQ(frame.dots[i].rect.width(), c.dots[i].side);
            EXPECT_EQ(frame.dots[i].rect.height(), c.dots[i].side);
            EXPECT_NEAR(frame.dots[i].opacity, c.dots[i].opacity, 1e-4);
            EXPECT_EQ(frame.dots[i].selected, i == 1);
        }
    }
}

TEST(RadarTest, TimeCountsFromTheStartOf2001) {
    using namespace std::chrono;
    // The argument is a system clock day, hence midnight UTC. One day and 500 ms later gives 86400
    // + 0.5, which a double holds exactly, so plain equality is enough.
    EXPECT_EQ(radarTime(sys_days(year(2001) / January / 1)), 0);
    EXPECT_EQ(radarTime(sys_days(year(2001) / January / 2) + milliseconds(500)), 86400.5);
}

}  // namespace
}  // namespace tolvan::viewer
