#pragma once
#include <QColor>
#include <QObject>
#include <QUrl>

namespace tolvan::accountviews {

// The brand's colours, the one font family and the symbol set, shared by every view. The
// colours are constants; symbol() maps the symbol names the views use to our own artwork.
class BrandTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor brandRed READ brandRed CONSTANT)
    Q_PROPERTY(QColor brandGold READ brandGold CONSTANT)
    Q_PROPERTY(QColor brandNavy READ brandNavy CONSTANT)
    Q_PROPERTY(QColor brandPaleRed READ brandPaleRed CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QUrl productLogo READ productLogo CONSTANT)
public:
    using QObject::QObject;

    static QColor brandRed() { return QColor(232, 79, 80); }
    static QColor brandGold() { return QColor(255, 204, 53); }
    static QColor brandNavy() { return QColor(16, 35, 63); }
    static QColor brandPaleRed() { return QColor(252, 230, 230); }
    static QString fontFamily() { return QStringLiteral("Inter"); }
    static QUrl productLogo() { return symbol(QStringLiteral("ProductLogo")); }

    // The file of a symbol by its name; an empty URL for a name the set does not hold.
    Q_INVOKABLE static QUrl symbol(const QString &name);
};

}  // namespace tolvan::accountviews
