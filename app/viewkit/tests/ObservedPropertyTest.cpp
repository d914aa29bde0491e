/*
 * Checks that observe() wraps a published or observable value in a Qt property object, which holds
 * it as a QVariant, signals when that variant changes and stops observing when destroyed. The
 * tests set the source and read the property straight after, with no event loop turn in between,
 * so updates have to arrive synchronously.
 */
#include "async/Observable.h"
#include "viewkit/ObservedProperty.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvan::viewkit {
namespace {

TEST(ObservedProperty, FollowsAPublishedValueAndSignalsOnlyChanges) {
    async::ChangeSignal model;
    async::Published<std::optional<QString>> status{std::nullopt, model};
    const auto property = observe(status);
    QSignalSpy changed(property.get(), &ObservedProperty::valueChanged);
    EXPECT_FALSE(property->value().isValid());  // none reads as undefined

    status.set(QStringLiteral("Ready"));
    EXPECT_EQ(property->value(), QVariant(QStringLiteral("Ready")));
    EXPECT_EQ(changed.count(), 1);

    status.set(QStringLiteral("Ready"));  // told again, but the property did not change
    EXPECT_EQ(changed.count(), 1);

    status.set(std::nullopt);
    EXPECT_FALSE(property->value().isValid());
    // The change to "Ready" and the change back to none make two signals; the repeated "Ready"
    // adds nothing.
    EXPECT_EQ(changed.count(), 2);
}

TEST(ObservedProperty, StartsAtTheCurrentValueOfAnObservableThatDoesNotReplay) {
    async::Observable<std::string> name{"studio"};
    const auto property = observe(name);
    EXPECT_EQ(property->value(), QVariant(QStringLiteral("studio")));
    // The spy starts after observe(), so it counts the change to "office" but not the initial
    // value.
    QSignalSpy changed(property.get(), &ObservedProperty::valueChanged);
    name.set("office");
    EXPECT_EQ(property->value(), QVariant(QStringLiteral("office")));
    EXPECT_EQ(changed.count(), 1);
}

TEST(ObservedProperty, ConvertsWithTheGivenFunction) {
    async::Published<int> count{2};
    const auto property = observe(count, [](int value) { return QVariant(QString::number(value * 10)); });
    EXPECT_EQ(property->value(), QVariant(QStringLiteral("20")));
    count.set(3);
    EXPECT_EQ(property->value(), QVariant(QStringLiteral("30")));
}

TEST(ObservedProperty, StopsObservingWhenItGoes) {
    async::Published<bool> online{false};
    auto property = observe(online);
    // The property goes before its source here, so the source must be able to announce with no
    // observer left.
    property.reset();
    online.set(true);  // no property left to tell
    EXPECT_TRUE(online.value());
}

TEST(ObservedProperty, ReadsAsAQtProperty) {
    async::Published<bool> online{true};
    const auto property = observe(online);
    // Reads by name through the meta-object, as QML does, rather than through the C++ getter.
    EXPECT_EQ(property->property("value"), QVariant(true));
}

}  // namespace
}  // namespace tolvan::viewkit
