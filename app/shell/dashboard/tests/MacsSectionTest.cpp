#include "async/testing/ManualClock.h"
#include "shell/dashboard/MacsSection.h"
#include "shell/dashboard/testing/FakeDashboardSession.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::dashboard {
namespace {

using namespace std::chrono_literals;
using protocol::HostConnectionState;

protocol::Uuid id(std::uint8_t n) {
    protocol::Uuid::Bytes bytes{};
    bytes[15] = n;
    return protocol::Uuid(bytes);
}
protocol::OnlineHost host(std::uint8_t n, std::string name) {
    return {id(n), std::move(name), {}, {}, {}};
}
protocol::PairedMac paired(std::uint8_t pairing, std::uint8_t n, std::string name, bool online, std::string state) {
    return {id(pairing), id(n), std::move(name), {}, online, std::move(state)};
}
std::vector<std::string> names(const std::vector<protocol::OnlineHost> &hosts) {
    std::vector<std::string> out;
    for (const auto &h : hosts) out.push_back(h.displayName);
    return out;
}
std::vector<std::string> names(const std::vector<protocol::PairedMac> &macs) {
    std::vector<std::string> out;
    for (const auto &m : macs) out.push_back(m.displayName);
    return out;
}

TEST(MacListsTest, EveryMacOnceAndNeverThisMac) {
    const auto local = id(1);
    const controller::HostAvailability availability{
        {host(1, "This Mac"), host(2, "Studio"), host(3, "Paired Air"), host(4, "Attic")},
        {host(5, "Cellar"), host(1, "This Mac"), host(6, "Paired Mini")}};
    const std::vector pairings{
        paired(101, 1, "This Mac", true, "accepted"), paired(103, 3, "Paired Air", true, "accepted"),
        paired(106, 6, "Paired Mini", false, "accepted"), paired(107, 7, "Only Paired", false, "pending")};
    struct Case {
        const char *name;
        std::optional<protocol::Uuid> local;
        std::vector<std::string> onlineUnpaired, offlineUnpaired, onlinePaired, offlinePaired;
        std::size_t online, offline;
    } cases[] = {
        {"this Mac known",
         local,
         {"Studio", "Attic"},
         {"Cellar"},
         {"Paired Air"},
         {"Paired Mini", "Only Paired"},
         3,
         3},
        {"this Mac not known yet",
         std::nullopt,
         {"Studio", "Attic"},
         {"Cellar"},
         {"This Mac", "Paired Air"},
         {"Paired Mini", "Only Paired"},
         4,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto lists = macLists(pairings, c.local, availability);
        EXPECT_EQ(names(lists.onlineUnpaired), c.onlineUnpaired);
        EXPECT_EQ(names(lists.offlineUnpaired), c.offlineUnpaired);
        EXPECT_EQ(names(lists.onlinePaired), c.onlinePaired);
        EXPECT_EQ(names(lists.offlinePaired), c.offlinePaired);
        EXPECT_EQ(lists.onlineCount(), c.online);
        EXPECT_EQ(lists.offlineCount(), c.offline);
    }
}

TEST(MacRowsTest, OpenButtonsControlsAndLabels) {
    MacLists lists;
    lists.onlineUnpaired = {host(2, "Studio")};
    lists.onlinePaired = {paired(11, 3, "Air", true, "accepted"), paired(12, 4, "Mini", true, "incoming"),
                          paired(13, 5, "Pro", true, "requested")};
    lists.offlineUnpaired = {host(6, "Cellar")};
    lists.offlinePaired = {paired(14, 7, "Attic", false, "accepted")};
    struct Case {
        const char *name;
        bool opening;
        HostConnectionState connection;
        std::vector<bool> enabled;
    } cases[] = {
        {"idle", false, HostConnectionState::offline(), {true, true, false, false}},
        {"connected elsewhere", false, HostConnectionState::connected(), {true, true, false, false}},
        {"opening", true, HostConnectionState::offline(), {false, false, false, false}},
        {"connecting", false, HostConnectionState::connecting(), {false, false, false, false}},
    };
    const auto online = [](const protocol::Uuid &) { return QStringLiteral("Online"); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = onlineRows(lists, c.opening, c.connection, online);
        ASSERT_EQ(rows.size(), 4u);
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].openEnabled, c.enabled[i]) << i;
    }
    // An unpaired host's dot says what the picker says of it; a pairing's says whether it is online.
    const auto rows = onlineRows(lists, false, HostConnectionState::offline(), [](const protocol::Uuid &hostID) {
        return hostID == id(2) ? QStringLiteral("Online · Direct connection") : QStringLiteral("?");
    });
    EXPECT_EQ(rows[0].control, RowControl::chevron);
    EXPECT_EQ(rows[0].accessibilityLabel, "Studio, Online");
    EXPECT_EQ(rows[0].dotText, "Online · Direct connection");
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].dotText, "Online") << i;
    EXPECT_EQ(rows[0].key, QString::fromStdString(id(2).toString()));
    EXPECT_EQ(rows[1].control, RowControl::removePair);
    EXPECT_EQ(rows[1].key, QString::fromStdString(id(11).toString())) << "a pairing by its own id";
    EXPECT_EQ(rows[1].host.hostDeviceId, id(3)) << "it opens to the paired Mac";
    EXPECT_EQ(rows[2].control, RowControl::acceptPair);
    EXPECT_TRUE(rows[2].online) << "an incoming pairing shows the online dot";
    EXPECT_EQ(rows[3].control, RowControl::waiting);

    const auto offline = offlineRows(lists);
    ASSERT_EQ(offline.size(), 2u);
    EXPECT_EQ(offline[0].control, RowControl::none);
    EXPECT_EQ(offline[1].control, RowControl::removePair);
    for (const auto &row : offline) {
        EXPECT_FALSE(row.openEnabled);
        EXPECT_FALSE(row.online);
        EXPECT_TRUE(row.accessibilityLabel.endsWith(", Offline"));
        EXPECT_EQ(row.dotText, "Offline");
    }
}

// A section over a fake session; the host's pairing action is recorded and answers `pairingAnswer`,
// held until the test releases it when `holdPairing` is set.
struct MacsFixture : testing::Test {
    host::HostAppState hostState;
    FakeDashboardSession session;
    async::ManualClock clock;
    bool pairingAnswer = true;
    bool windowOpened = false;
    MacsSection section{
        hostState, session,
        MacsSection::Actions{
            .updatePairing = [this](std::stop_token, std::optional<QString> code,
                                    std::optional<protocol::PairedMac> mac, bool remove) -> QCoro::Task<bool> {
                if (code)
                    session.calls.push_back("pair by code [" + code->toStdString() + "]");
                else if (mac)
                    session.calls.push_back((remove ? "remove " : "accept ") + mac->displayName);
                co_return pairingAnswer;
            },
            .clearPairingError = [this] { hostState.pairingError.set(std::nullopt); },
            .openRemoteWindow = [this] { session.calls.push_back("window"); },
        }};

    void settle() { clock.drain(); }
    QString key(std::uint8_t n) const { return QString::fromStdString(id(n).toString()); }
};

TEST_F(MacsFixture, OnlineListOpensWithTheFirstOnlineMacAndClosesWithTheLast) {
    EXPECT_FALSE(section.onlineExpanded()) << "no online Mac at first";
    EXPECT_TRUE(section.offlineExpanded());
    EXPECT_FALSE(section.showsOfflineSection());

    session.model.hostAvailability.set({{host(2, "Studio")}, {host(3, "Cellar")}});
    settle();
    EXPECT_TRUE(section.onlineExpanded());
    EXPECT_EQ(section.onlineTitle(), "Online Macs (1)");
    EXPECT_EQ(section.offlineTitle(), "Offline Macs (1)");
    EXPECT_TRUE(section.showsOfflineSection());

    section.toggleOnline();
    hostState.pairedMacs.set({paired(11, 4, "Air", true, "accepted")});
    settle();
    EXPECT_FALSE(section.onlineExpanded()) << "a second online Mac leaves the user's choice";

    session.model.hostAvailability.set({{}, {host(3, "Cellar")}});
    hostState.pairedMacs.set({});
    settle();
    EXPECT_FALSE(section.onlineExpanded());
    section.toggleOnline();
    EXPECT_TRUE(section.onlineExpanded()) << "the user may still open an empty list";
    session.model.hostAvailability.set({{host(2, "Studio")}, {}});
    settle();
    EXPECT_TRUE(section.onlineExpanded());
    EXPECT_FALSE(section.showsOfflineSection());
}

TEST_F(MacsFixture, PairFormSendsTheTrimmedCodeAndClosesOnlyOnSuccess) {
    EXPECT_FALSE(section.pairMacEnabled()) << "no pair code yet";
    section.pairMac();
    EXPECT_FALSE(section.showsAddMac());
    hostState.pairCode.set("K7Q-2MX");
    hostState.isUpdatingPair.set(true);
    EXPECT_FALSE(section.pairMacEnabled()) << "while a pairing update runs";
    hostState.isUpdatingPair.set(false);
    hostState.pairingError.set("Earlier failure.");
    section.pairMac();
    EXPECT_TRUE(section.showsAddMac());
    EXPECT_EQ(section.pairingError(), "") << "Pair Mac clears the error";

    section.setEnteredPairCode(" \n\t ");
    EXPECT_FALSE(section.addEnabled());
    section.submitPairCode();
    settle();
    EXPECT_TRUE(session.calls.empty()) << "blanks only send nothing";

    section.setEnteredPairCode("  ab12-cd ");
    EXPECT_TRUE(section.addEnabled());
    pairingAnswer = false;
    hostState.pairingError.set("No Mac shows this pair code.");
    section.submitPairCode();
    settle();
    EXPECT_EQ(session.calls, (std::vector<std::string>{"pair by code [ab12-cd]"}));
    EXPECT_TRUE(section.showsAddMac()) << "a failed pairing keeps the form";
    EXPECT_EQ(section.enteredPairCode(), "  ab12-cd ");
    EXPECT_EQ(section.pairingError(), "No Mac shows this pair code.");
    section.cancelPairing();
    EXPECT_FALSE(section.showsAddMac());
    EXPECT_EQ(section.pairingError(), "");
    EXPECT_EQ(section.enteredPairCode(), "  ab12-cd ") << "Cancel keeps the text";

    section.pairMac();
    session.calls.clear();
    pairingAnswer = true;
    section.submitPairCode();
    settle();
    EXPECT_EQ(session.calls, (std::vector<std::string>{"pair by code [ab12-cd]", "hosts"}));
    EXPECT_FALSE(section.showsAddMac());
    EXPECT_EQ(section.enteredPairCode(), "");
    EXPECT_TRUE(section.onlineExpanded()) << "a new pairing opens the online list";
}

TEST_F(MacsFixture, RemovingTheSelectedMacsPairingEndsItsSessionFirst) {
    const auto selected = paired(11, 3, "Air", true, "accepted");
    const auto other = paired(12, 4, "Mini", true, "accepted");
    const auto incoming = paired(13, 5, "Pro", true, "incoming");
    hostState.pairedMacs.set({selected, other, incoming});
    session.model.hostAvailability.set({{host(3, "Air"), host(4, "Mini"), host(5, "Pro")}, {}});
    session.model.selectedHostID.set(id(3));
    settle();
    struct Case {
        const char *name;
        std::uint8_t pairing;
        bool remove;
        bool answer;
        std::vector<std::string> calls;
    } cases[] = {
        {"remove the selected Mac", 11, true, true, {"remove Air", "disconnect", "hosts"}},
        {"remove another Mac", 12, true, true, {"remove Mini", "hosts"}},
        {"accept", 13, false, true, {"accept Pro", "hosts"}},
        {"a failed removal", 11, true, false, {"remove Air"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session.calls.clear();
        pairingAnswer = c.answer;
        section.updatePair(key(c.pairing), c.remove);
        settle();
        EXPECT_EQ(session.calls, c.calls);
    }
}

TEST_F(MacsFixture, ARowOpensASessionOnlyToTheMacThatWasClicked) {
    session.model.hostAvailability.set({{host(2, "Studio"), host(3, "Attic")}, {host(4, "Cellar")}});
    settle();
    session.holdDisconnect = true;
    section.openRemote(key(2));
    EXPECT_TRUE(section.isOpeningRemote());
    section.openRemote(key(3));  // ignored while the first opens
    session.finishDisconnect();
    settle();
    EXPECT_EQ(session.calls,
              (std::vector<std::string>{"window", "disconnect", "hosts", "select " + id(2).toString(), "connect"}));
    EXPECT_FALSE(section.isOpeningRemote());

    // Attic went offline by the time it is selected: the selection stays on Studio and nothing
    // connects to it.
    session.calls.clear();
    section.openRemote(key(3));
    session.model.hostAvailability.set({{host(2, "Studio")}, {host(3, "Attic"), host(4, "Cellar")}});
    session.finishDisconnect();
    settle();
    EXPECT_EQ(session.calls, (std::vector<std::string>{"window", "disconnect", "hosts", "select " + id(3).toString()}));

    session.calls.clear();
    session.holdDisconnect = false;
    section.openRemote(key(4));
    settle();
    EXPECT_TRUE(session.calls.empty()) << "an offline row never opens";
}

TEST_F(MacsFixture, TheMacAlreadyInSessionOnlyRefreshesItsPicture) {
    session.model.hostAvailability.set({{host(2, "Studio")}, {}});
    session.model.selectedHostID.set(id(2));
    settle();
    for (const auto &state : {HostConnectionState::connected(), HostConnectionState::reconnecting(2)}) {
        session.calls.clear();
        session.model.connectionState.set(state);
        settle();
        section.openRemote(key(2));
        settle();
        EXPECT_EQ(session.calls, (std::vector<std::string>{"window", "refresh video"}));
    }
    session.calls.clear();
    session.model.connectionState.set(HostConnectionState::disconnected());
    settle();
    section.openRemote(key(2));
    settle();
    EXPECT_EQ(session.calls,
              (std::vector<std::string>{"window", "disconnect", "hosts", "select " + id(2).toString(), "connect"}));
}

}  // namespace
}  // namespace tolvan::dashboard
