/*
 * Hosts the deletion view in a fixed-size dialog window whose visibility mirrors the presenter.
 * Every changed() signal leads to follow(), which shows or hides the window. A close request takes
 * the opposite way: event() asks the presenter first, and only its consent lets the window close.
 */
#include "accountviews/DeleteAccountSheet.h"

#include "accountviews/AccountViewTypes.h"
#include "accountviews/DeleteAccountPresenter.h"
#include "log/Log.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/ViewEngine.h"

#include <cmath>

namespace tolvan::accountviews {

DeleteAccountSheet::DeleteAccountSheet(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout,
                                       DeleteAccountPresenter &sheet)
    : QQuickView(&engine, nullptr), m_layout(layout), m_sheet(sheet) {
    viewkit::theme::prepareViewEngine(engine);
    registerAccountViewTypes();
    setTitle(windowTitle());
    setColor(Qt::white);
    setResizeMode(QQuickView::SizeRootObjectToView);
    setFlag(Qt::Dialog);
    // Must come before setSource(), which creates the root object and gives it these properties.
    setInitialProperties({{QStringLiteral("sheet"), QVariant::fromValue(&sheet)}});
    setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/AccountViews/qml/DeleteAccountView.qml")));
    for (const auto &error : errors())
        qCWarning(log::lifecycle) << "The account-deletion sheet cannot be loaded:" << error.toString();
    const auto fit = [this] {
        const double height = m_layout.height();
        // Rounded up so nothing is cut off: 410.2 becomes 411. Zero, negative, infinite or NaN
        // heights fall back to 425. Equal minimum and maximum sizes keep the user from resizing.
        const QSize size(m_layout.width(),
                         std::isfinite(height) && height > 0 ? static_cast<int>(std::ceil(height)) : 425);
        setMinimumSize(size);
        setMaximumSize(size);
        resize(size);
    };
    fit();
    connect(&layout, &viewkit::theme::PanelLayout::heightChanged, this, fit);
    connect(&sheet, &DeleteAccountPresenter::changed, this, [this] { follow(); });
}

void DeleteAccountSheet::present(QWindow *parent) {
    setTransientParent(parent);
    m_sheet.present();
    // Needed when the presenter was already presenting: its present() then emits nothing.
    follow();
    raise();
    requestActivate();
}

void DeleteAccountSheet::follow() {
    if (m_sheet.presented() && !isVisible()) show();
    else if (!m_sheet.presented() && isVisible()) hide();
}

bool DeleteAccountSheet::event(QEvent *event) {
    if (event->type() == QEvent::Close && !m_sheet.dismiss()) {
        event->ignore();  // a deletion runs: the sheet stays
        return true;
    }
    return QQuickView::event(event);
}

}  // namespace tolvan::accountviews
