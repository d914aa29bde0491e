#include "host/DisplayOrder.h"

#include <QCollator>
#include <QString>

namespace tolvan::host {

bool displayOrder(const protocol::RemoteDisplay &a, const protocol::RemoteDisplay &b) {
    if (a.isMain != b.isMain) return a.isMain;
    QCollator collator;  // the user's locale
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
}

}  // namespace tolvan::host
