/*
 * Checks that changes announced by a model lead to one refresh per burst, run later from the event
 * loop, and to none once the context object is gone. Each test asks for a refresh, then calls
 * processEvents() to run the pending turn before it looks at the result.
 */
#include "viewkit/NextTurnRefresh.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvan::viewkit {
namespace {

// A presenter that reads its model when refreshed.
struct Reader {
    QObject context;
    async::ChangeSignal model;
    async::Published<int> count{0, model};
    async::Observable<int> alone{0};
    std::vector<int> read;
    // Declared last, so it is destroyed first, while the members its lambda reads still exist.
    NextTurnRefresh refresh{context, [this] { read.push_back(count.value() * 10 + alone.value()); }};
};

TEST(NextTurnRefresh, ABurstOfChangesIsReadOnceOnTheNextTurnWithTheStoredValues) {
    Reader reader;
    reader.refresh.follow(reader.model);
    reader.refresh.follow(reader.alone);
    reader.count.set(1);
    reader.count.set(2);
    reader.alone.set(3);
    EXPECT_TRUE(reader.read.empty()) << "not while the models still announce";
    QCoreApplication::processEvents();
    // The single entry is 2 * 10 + 3; the intermediate count of 1 was never read.
    EXPECT_EQ(reader.read, std::vector<int>{23});

    reader.alone.set(4);
    QCoreApplication::processEvents();
    EXPECT_EQ(reader.read, (std::vector<int>{23, 24}));
}

TEST(NextTurnRefresh, NothingRefreshesOnceThePresenterWent) {
    int refreshes = 0;
    auto presenter = std::make_unique<QObject>();
    NextTurnRefresh refresh(*presenter, [&refreshes] { ++refreshes; });
    refresh.request();
    presenter.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 0);
}

}  // namespace
}  // namespace tolvan::viewkit
