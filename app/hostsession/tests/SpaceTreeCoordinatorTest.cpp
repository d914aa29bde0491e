// The desktops read from configuration trees as JSON fixtures.
#include "hostsession/SpaceTreeCoordinator.h"
#include "spaces/testing/FixtureSpaces.h"
#include "async/testing/RunTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::hostsession {
namespace {

// The UUID of display 2, parsed into a QUuid from lower-case text. kSideMonitor spells the same
// UUID in upper case, so the pair only matches if letter case is ignored.
const QUuid kSide("{8a3c5e10-4b2d-4f6e-9a1b-2c3d4e5f6a7b}");
const QUuid kMainUuid("{1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b}");
// Display 1 is expected under the identifier "Main" and display 2 under its UUID; the two fixtures
// differ in their last field, true here and false for kOther.
const protocol::RemoteDisplay kMain{1, "Built-in", 1920, 1080, 1, true};
const protocol::RemoteDisplay kOther{2, "Side", 1280, 1024, 1, false};

// A monitor of the tree with these spaces and the current one.
std::string monitor(const std::string &identifier, const std::string &spaces, const std::string &current = "") {
    // The arguments are pasted in as raw JSON, so an identifier must bring its own quotes:
    // R"("Main")" makes a string, while "1" makes a number. An empty current leaves the "Current
    // Space" key out, which is not the same as passing "{}", a current space without ids.
    std::string m = R"({"Display Identifier": )" + identifier + R"(, "Spaces": [)" + spaces + "]";
    if (!current.empty()) m += R"(, "Current Space": )" + current;
    return m + "}";
}
// Takes the monitors already joined by commas, without the list's brackets.
std::string tree(const std::string &monitors) {
    return R"({"SpacesDisplayConfiguration": {"Management Data": {"Monitors": [)" + monitors + "]}}}";
}
// Two ordinary spaces with the second one current, hence "1/1 Desktop 1" and "1/2 Desktop 2*"
// wherever this monitor is matched.
const std::string kMainMonitor = monitor(R"("Main")", R"({"type": 0, "id64": 1}, {"type": 0, "id64": 2})", R"({"id64": 2})");
const std::string kSideMonitor =
    monitor(R"("8A3C5E10-4B2D-4F6E-9A1B-2C3D4E5F6A7B")", R"({"type": 0, "id64": 7})", R"({"id64": 7})");

// One row of the table: the displays asked for, the tree to read, and the expected lines in order.
struct TreeCase {
    const char *name;
    std::vector<protocol::RemoteDisplay> displays;
    std::string json;  // empty: no tree
    std::vector<std::string> desktops;  // "display/index name", "*" when active; {"none"} without an inventory
};

// The desktops as the table writes them.
std::vector<std::string> written(const std::optional<std::vector<protocol::RemoteDesktop>> &desktops) {
    // Keeps a missing inventory apart from an empty one, which would give no lines at all.
    if (!desktops) return {"none"};
    std::vector<std::string> lines;
    for (const auto &d : *desktops) {
        lines.push_back(std::to_string(d.displayID) + "/" + std::to_string(d.index) + " " + d.name +
                        (d.isActive ? "*" : ""));
    }
    return lines;
}

class SpaceTree : public testing::TestWithParam<TreeCase> {};

// Both displays have a UUID in every row, so a row that expects "none" does not get it from a
// missing UUID. Without JSON nothing is loaded, which is how the NoTree row differs from a tree of
// the wrong shape.
TEST_P(SpaceTree, GivesTheOrdinaryDesktopsOfEachDisplayOrNone) {
    const auto &c = GetParam();
    spaces::FixtureSpaces spaces;
    if (!c.json.empty()) spaces.load(c.json);
    spaces.uuids = {{1, kMainUuid}, {2, kSide}};
    SpaceTreeCoordinator coordinator(spaces);
    EXPECT_EQ(written(coordinator.desktops(c.displays)), c.desktops);
}

// The rows fix these rules. Lines follow the order of the displays, not of the monitors. One
// display without a monitor costs the whole inventory, not just its own lines. Spaces of type 4
// are left out before numbering: of the ids 10, 11 (type 4) and 12, the last becomes Desktop 2,
// and if 11 is current no desktop is active. A current space without an id matches the space
// without one, not the space with id 5.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SpaceTree,
    testing::Values(
        TreeCase{"TwoDisplaysInTheHostsOrder", {kMain, kOther}, tree(kSideMonitor + "," + kMainMonitor),
                 {"1/1 Desktop 1", "1/2 Desktop 2*", "2/1 Desktop 1*"}},
        TreeCase{"NoDisplays", {}, tree(kMainMonitor), {"none"}},
        TreeCase{"NoTree", {kMain}, "", {"none"}},
        TreeCase{"MonitorsNotAList", {kMain}, R"({"SpacesDisplayConfiguration": {"Management Data": {"Monitors": {}}}})",
                 {"none"}},
        TreeCase{"NoManagementData", {kMain}, R"({"SpacesDisplayConfiguration": {}})", {"none"}},
        TreeCase{"OneMonitorForTwoDisplays", {kMain, kOther}, tree(kMainMonitor), {"none"}},
        TreeCase{"AMonitorOfFullScreenSpacesOnlyIsNotCounted", {kMain, kOther},
                 tree(kMainMonitor + "," + monitor(R"("Main")", R"({"type": 4, "id64": 9})") + "," + kSideMonitor),
                 {"1/1 Desktop 1", "1/2 Desktop 2*", "2/1 Desktop 1*"}},
        TreeCase{"AMonitorWithoutSpacesIsDropped", {kMain},
                 tree(R"({"Display Identifier": "X"},)" + kMainMonitor), {"1/1 Desktop 1", "1/2 Desktop 2*"}},
        TreeCase{"TheMainDisplayMatchesOnlyMain", {kMain, kOther},
                 tree(monitor(R"("1F2E3D4C-5B6A-4798-8A7B-6C5D4E3F2A1B")", R"({"id64": 1})") + "," + kSideMonitor),
                 {"none"}},
        TreeCase{"AnotherDisplayMatchesItsUuidInLowerCase", {kOther},
                 tree(monitor(R"("8a3c5e10-4b2d-4f6e-9a1b-2c3d4e5f6a7b")", R"({"id64": 3})", R"({"id64": 3})")),
                 {"2/1 Desktop 1*"}},
        TreeCase{"ADisplayWithoutAMatchingMonitor", {kOther}, tree(kMainMonitor), {"none"}},
        TreeCase{"AnIdentifierThatIsNoString", {kMain}, tree(monitor("1", R"({"id64": 1})")), {"none"}},
        TreeCase{"FullScreenSpacesLeaveNoGapInTheNumbers", {kMain},
                 tree(monitor(R"("Main")", R"({"type": 0, "id64": 10}, {"type": 4, "id64": 11}, {"id64": 12})",
                              R"({"id64": 12})")),
                 {"1/1 Desktop 1", "1/2 Desktop 2*"}},
        TreeCase{"AFullScreenCurrentSpaceLeavesNoneActive", {kMain},
                 tree(monitor(R"("Main")", R"({"type": 0, "id64": 10}, {"type": 4, "id64": 11})", R"({"id64": 11})")),
                 {"1/1 Desktop 1"}},
        TreeCase{"ATypeThatIsNoNumberIsOrdinary", {kMain},
                 tree(monitor(R"("Main")", R"({"type": "fullscreen", "id64": 10})", R"({"id64": 10})")),
                 {"1/1 Desktop 1*"}},
        TreeCase{"IdsFallBackToManagedSpaceID", {kMain},
                 tree(monitor(R"("Main")", R"({"ManagedSpaceID": 4}, {"ManagedSpaceID": 5})", R"({"ManagedSpaceID": 5})")),
                 {"1/1 Desktop 1", "1/2 Desktop 2*"}},
        TreeCase{"WithoutIdsOnlyAnIdlessCurrentSpaceIsActive", {kMain},
                 tree(monitor(R"("Main")", R"({"type": 0}, {"id64": 5})", R"({})")),
                 {"1/1 Desktop 1*", "1/2 Desktop 2"}}),
    [](const auto &i) { return std::string(i.param.name); });

// Both changes and the end come before anyone asks, so the coordinator has to keep count of them:
// two changes read as true, true, and the third call reads false for the end. A mere "something
// changed" flag would merge the two and fail here.
TEST(SpaceTreeChanges, EveryChangeIsToldOnceEvenWhenNobodyWaited) {
    spaces::FixtureSpaces spaces;
    SpaceTreeCoordinator coordinator(spaces);
    spaces.change();
    spaces.change();
    spaces.end();
    std::vector<bool> told;
    for (int i = 0; i < 3; ++i) told.push_back(async::runTask(coordinator.nextActiveSpaceChange({})));
    EXPECT_THAT(told, testing::ElementsAre(true, true, false));
}

}  // namespace
}  // namespace tolvan::hostsession
