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

}  // namespace
}  // namespace tolvan::async
