#include "host/DisplayOrder.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <QStringView>

namespace tolvan::host {
namespace {

// The next run of digits, or of anything else, from `at` on.
QStringView nextRun(QStringView text, qsizetype &at) {
    const qsizetype start = at;
    const bool digits = text[at].isDigit();
    while (at < text.size() && text[at].isDigit() == digits) ++at;
    return text.mid(start, at - start);
}

// Digit runs by their value: without leading zeros the shorter one is smaller.
int compareNumbers(QStringView a, QStringView b) {
    while (a.size() > 1 && a.front() == u'0') a = a.mid(1);
    while (b.size() > 1 && b.front() == u'0') b = b.mid(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// As a file browser orders names: letter case aside, text under the user's locale, numbers by value.
int compareNames(const QString &a, const QString &b) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The C locale's collator compares code units, with letter case; the text is then compared
    // without it.
    const bool plain = collator.locale().language() == QLocale::C;
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const QStringView x = nextRun(a, i), y = nextRun(b, j);
        const int order = x.front().isDigit() && y.front().isDigit()
                              ? compareNumbers(x, y)
                              : (plain ? x.compare(y, Qt::CaseInsensitive) : collator.compare(x, y));
        if (order != 0) return order;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool displayOrder(const protocol::RemoteDisplay &a, const protocol::RemoteDisplay &b) {
    if (a.isMain != b.isMain) return a.isMain;
    return compareNames(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
}

}  // namespace tolvan::host
