/*
 * Drives a one-role model through setRows() and counts the signals it sends, since a right final
 * order alone would not show that rows were kept. The spies listen from the start, so the tests
 * that count insertions first fill the model, clear `inserted` and then make the call under test.
 */
#include "viewkit/KeyedListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::viewkit {
namespace {

using Row = KeyedListModel::Row;

Row row(const char *id, const char *name) {
    return {QString::fromUtf8(id), {QString::fromUtf8(name)}};
}

// Reads through data(), as a view does, rather than through rows().
std::vector<QString> ids(const KeyedListModel &model) {
    std::vector<QString> result;
    for (int i = 0; i < model.rowCount(); ++i)
        result.push_back(model.data(model.index(i), KeyedListModel::kIdRole).toString());
    return result;
}

class KeyedListModelTest : public testing::Test {
protected:
    // Declared first: the tester and the spies are built on it, and are destroyed before it
    // because members go in reverse order.
    KeyedListModel model{{"name"}};
    // Checks every signal the model sends against Qt's rules for item models.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy moved{&model, &QAbstractItemModel::rowsMoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy reset{&model, &QAbstractItemModel::modelReset};
};

TEST_F(KeyedListModelTest, NamesTheIdAndTheGivenRoles) {
    const auto names = model.roleNames();
    EXPECT_EQ(names.value(KeyedListModel::kIdRole), "id");
    EXPECT_EQ(names.value(KeyedListModel::kIdRole + 1), "name");
    model.setRows({row("a", "Ada")});
    EXPECT_EQ(model.data(model.index(0), KeyedListModel::kIdRole + 1), QVariant(QStringLiteral("Ada")));
}

TEST_F(KeyedListModelTest, ARowThatStaysIsUpdatedInPlaceNeverRemovedAndInserted) {
    model.setRows({row("a", "Ada"), row("b", "Bea")});
    inserted.clear();
    model.setRows({row("a", "Ada"), row("b", "Beatrice")});
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    // The first argument of dataChanged is the top left index; row 1 is the one renamed.
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(model.data(model.index(1), KeyedListModel::kIdRole + 1), QVariant(QStringLiteral("Beatrice")));
}

TEST_F(KeyedListModelTest, UnchangedRowsSendNothing) {
    model.setRows({row("a", "Ada"), row("b", "Bea")});
    inserted.clear();
    model.setRows({row("a", "Ada"), row("b", "Bea")});
    EXPECT_EQ(inserted.count() + removed.count() + moved.count() + changed.count(), 0);
}

// One change of the list and the signals it should cost. Rows are handled singly, so each count is
// a number of rows.
struct Reshaping {
    const char *name;
    std::vector<Row> before;
    std::vector<Row> after;
    int removals;
    int insertions;
    int moves;
};

class KeyedListModelReshaping : public KeyedListModelTest, public testing::WithParamInterface<Reshaping> {};

TEST_P(KeyedListModelReshaping, EndsInTheGivenOrderWithNoReset) {
    const auto &c = GetParam();
    model.setRows(c.before);
    // Filling an empty model only inserts, so the other spies still stand at 0.
    inserted.clear();
    // setRows() takes its rows by value, so `c.after` is still whole for the comparison below.
    model.setRows(c.after);
    std::vector<QString> expected;
    for (const auto &r : c.after) expected.push_back(r.id);
    EXPECT_EQ(ids(model), expected);
    EXPECT_EQ(removed.count(), c.removals);
    EXPECT_EQ(inserted.count(), c.insertions);
    EXPECT_EQ(moved.count(), c.moves);
    EXPECT_EQ(reset.count(), 0);
}

// In "Mixed", c and a are removed, which leaves b, d; d moves to 0, e is inserted at 1, and b
// already stands at 2: two removals, one insertion, one move. "Swap" costs a single move, because
// bringing b to the front leaves a in its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedListModelReshaping,
    testing::Values(
        Reshaping{"Insert", {row("a", "A"), row("c", "C")}, {row("a", "A"), row("b", "B"), row("c", "C")}, 0, 1, 0},
        Reshaping{"Remove", {row("a", "A"), row("b", "B"), row("c", "C")}, {row("a", "A"), row("c", "C")}, 1, 0, 0},
        Reshaping{"Swap", {row("a", "A"), row("b", "B")}, {row("b", "B"), row("a", "A")}, 0, 0, 1},
        Reshaping{"Replace", {row("a", "A")}, {row("z", "Z")}, 1, 1, 0},
        Reshaping{"Empty", {row("a", "A"), row("b", "B")}, {}, 2, 0, 0},
        Reshaping{"Mixed",
                  {row("a", "A"), row("b", "B"), row("c", "C"), row("d", "D")},
                  {row("d", "D"), row("e", "E"), row("b", "B")},
                  2,
                  1,
                  1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeyedListModelTest, ARepeatedIdOrAMissingValueIsRefusedAndLeavesTheRows) {
    model.setRows({row("a", "Ada")});
    // The first call repeats an id, the second brings no value for the one role. Neither may
    // remove "a", though it is missing from both lists.
    EXPECT_THROW(model.setRows({row("b", "Bea"), row("b", "Bo")}), std::invalid_argument);
    EXPECT_THROW(model.setRows({Row{QStringLiteral("c"), {}}}), std::invalid_argument);
    EXPECT_EQ(ids(model), std::vector<QString>{QStringLiteral("a")});
}

}  // namespace
}  // namespace tolvan::viewkit
