// Two small rules of the host runtime: the controller's family from its name, and the order of
// the displays.
#include "host/ControllerFamily.h"
#include "host/DisplayOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tolvan::host {
namespace {

using Family = protocol::ControllerDeviceFamily;

// Checks the rule that derives a controller's family from its display name, with a table of names,
// and the comparison that puts displays in order. The display tests sort small lists with
// displayOrder and compare the resulting IDs, so {2, 1} means that the display with ID 2 came
// first.
struct FamilyCase {
    const char *name;
    std::optional<QString> displayName;
    Family family;
};
class ControllerFamilyOf : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ControllerFamilyOf, TheDisplayName) {
    EXPECT_EQ(controllerFamily(GetParam().displayName), GetParam().family);
}

// When both words occur, iPad wins over iPhone whatever their order in the name. A Mac's name
// gives unknown and not the mac family, and so do an empty name and no name at all.
INSTANTIATE_TEST_SUITE_P(
    Names, ControllerFamilyOf,
    ::testing::Values(FamilyCase{"IPadInAnyCase", QStringLiteral("Ada's IPAD Pro"), Family::iPad},
                      FamilyCase{"IPhone", QStringLiteral("my iphone"), Family::iPhone},
                      FamilyCase{"BothWordsMeanIPad", QStringLiteral("iPhone and iPad"), Family::iPad},
                      FamilyCase{"AMacsName", QStringLiteral("Studio Mac"), Family::unknown},
                      FamilyCase{"Empty", QString(), Family::unknown},
                      FamilyCase{"None", std::nullopt, Family::unknown}),
    [](const auto &info) { return std::string(info.param.name); });

protocol::RemoteDisplay display(std::uint32_t id, const char *name, bool isMain = false) {
    return {id, name, 1920, 1080, 1, isMain};
}

// The sort has to be stable: displayOrder treats names that differ only in case as equal, and such
// displays must stay as listed. The list is passed by value, so the caller's order is untouched.
std::vector<std::uint32_t> sorted(std::vector<protocol::RemoteDisplay> displays) {
    std::stable_sort(displays.begin(), displays.end(), displayOrder);
    std::vector<std::uint32_t> ids;
    for (const auto &d : displays) ids.push_back(d.displayID);
    return ids;
}

TEST(DisplayOrder, TheMainDisplayComesFirstWhateverItsName) {
    EXPECT_EQ(sorted({display(1, "Alpha"), display(2, "Zeta", true)}), (std::vector<std::uint32_t>{2, 1}));
}

// By value the names run 2, 9, 9 followed by "b", 10, which gives the IDs 4, 2, 3, 1. A plain text
// comparison would put "Display 10" before "Display 9".
TEST(DisplayOrder, NumbersInNamesCompareByValueAndLetterCaseDoesNotCount) {
    EXPECT_EQ(sorted({display(1, "Display 10"), display(2, "Display 9"), display(3, "display 09b"),
                      display(4, "DISPLAY 2")}),
              (std::vector<std::uint32_t>{4, 2, 3, 1}));
}

// The IDs 5, 3, 4 are in no numeric order, so a fallback to sorting by ID would be noticed.
TEST(DisplayOrder, EqualNamesKeepTheirListedOrder) {
    EXPECT_EQ(sorted({display(5, "DP-1"), display(3, "dp-1"), display(4, "DP-1")}),
              (std::vector<std::uint32_t>{5, 3, 4}));
}

}  // namespace
}  // namespace tolvan::host
