#include "async/Observable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvan::async {
namespace {

TEST(Observable, ObserversAreToldBeforeTheChange) {
    Observable<std::optional<std::string>> userId;
    std::vector<std::string> seen;
    auto subscription = userId.observe([&](const auto &next) {
        seen.push_back((userId.value() ? *userId.value() : "nil") + "->" + (next ? *next : "nil"));
    });
    userId.set("u1");
    userId.set("u1");  // equal: nobody is told
    userId.set(std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"nil->u1", "u1->nil"}));

    subscription = {};
    userId.set("u2");
    EXPECT_EQ(seen.size(), 2u) << "an ended subscription is not told";
}

TEST(Observable, ASubscriptionMayOutliveItsValue) {
    Observable<int>::Subscription subscription;
    {
        Observable<int> value;
        subscription = value.observe([](int) {});
    }
    SUCCEED();
}

TEST(Observable, AnObserverMayEndItsOwnSubscriptionWhileItIsTold) {
    Observable<int> value;
    int told = 0;
    Subscription subscription;
    subscription = value.observe([&](int) {
        ++told;
        subscription = {};
    });
    value.set(1);
    value.set(2);
    EXPECT_EQ(told, 1);
}

TEST(Published, ReplaysItsValueThenTellsEveryAssignmentBeforeTheChange) {
    Published<std::string> status{"Loading"};
    std::vector<std::string> seen;
    const auto subscription = status.observe([&](const std::string &next) { seen.push_back(status.value() + "->" + next); });
    status.set("Ready");
    status.set("Ready");  // equal: told all the same
    status.modify([](std::string &s) { s += "!"; });
    EXPECT_EQ(seen, (std::vector<std::string>{"Loading->Loading", "Loading->Ready", "Ready->Ready", "Ready->Ready!"}));
}

TEST(Published, AnnouncesEachAssignmentOnItsModelBeforeTheValueChanges) {
    ChangeSignal model;
    Published<int> first{0, model};
    Published<bool> second{false, model};
    std::vector<int> firstAtAnnouncement;
    int announcements = 0;
    const auto subscription = model.observe([&] {
        ++announcements;
        firstAtAnnouncement.push_back(first.value());
    });
    const auto replayed = first.observe([](int) {});
    EXPECT_EQ(announcements, 0) << "a replay to a new observer is no assignment";
    first.set(1);
    first.set(1);
    second.set(false);
    EXPECT_EQ(announcements, 3);
    EXPECT_EQ(firstAtAnnouncement, (std::vector<int>{0, 1, 1}));
}

TEST(Published, AnEndedModelSubscriptionHearsNothing) {
    ChangeSignal model;
    Published<int> value{0, model};
    int announcements = 0;
    auto subscription = model.observe([&] { ++announcements; });
    value.set(1);
    subscription = {};
    value.set(2);
    EXPECT_EQ(announcements, 1);
}

}  // namespace
}  // namespace tolvan::async
