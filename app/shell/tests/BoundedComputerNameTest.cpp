#include "shell/BoundedComputerName.h"

#include <gtest/gtest.h>

namespace tolvan::shell {
namespace {

struct FixedName final : computername::ComputerName {
    std::optional<QString> name;
    std::optional<QString> localizedName() const override { return name; }
};

TEST(BoundedComputerName, ALongNameIsCutAfterTheLastWholeCharacterThatFits) {
    const QString e = QString::fromUtf8("\u00e9");          // 2 bytes
    const QString euro = QString::fromUtf8("\u20ac");       // 3 bytes
    const QString accent = QString::fromUtf8("e\u0301");    // e and a combining acute: one character of 3 bytes
    const QString family = QString::fromUtf8("\U0001F469\u200D\U0001F467");  // one character of 11 bytes
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QString(256, 'a'), QString(256, 'a')},
        {QString(257, 'a'), QString(256, 'a')},
        {e.repeated(200), e.repeated(128)},
        {"a" + euro.repeated(100), "a" + euro.repeated(85)},
        {QString(254, 'a') + accent, QString(254, 'a')},
        {QString(250, 'a') + family, QString(250, 'a')},
        {QString(245, 'a') + family + "b", QString(245, 'a') + family},
    };
    for (const auto &c : cases) {
        const auto cut = BoundedComputerName::cut(c.name);
        EXPECT_EQ(cut, c.expected) << c.name.size();
        EXPECT_LE(cut.toUtf8().size(), BoundedComputerName::kMaxBytes);
    }
}

TEST(BoundedComputerName, PassesTheSystemsNameOnCut) {
    FixedName system;
    const BoundedComputerName name(system);
    EXPECT_EQ(name.localizedName(), std::nullopt);
    system.name = QStringLiteral("Ada's desk");
    EXPECT_EQ(name.localizedName(), QStringLiteral("Ada's desk"));
    system.name = QString(300, 'x');
    EXPECT_EQ(name.localizedName(), QString(256, 'x'));
}

}  // namespace
}  // namespace tolvan::shell
