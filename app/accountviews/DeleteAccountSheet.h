#pragma once
#include <QQuickView>

namespace tolvan::viewkit::theme {
class PanelLayout;
}

namespace tolvan::accountviews {

class DeleteAccountPresenter;

// The account-deletion sheet's window: the panel's width by the shared panel height, shown while
// its presenter presents the sheet, in front of the window that asked for it. Its close button is
// a dismissal, refused while a deletion runs. Main thread only.
class DeleteAccountSheet : public QQuickView {
    Q_OBJECT
public:
    // `engine`, `layout` and `sheet` must outlive the window.
    DeleteAccountSheet(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout, DeleteAccountPresenter &sheet);

    // Presents the sheet in front of `parent` (none: on its own).
    void present(QWindow *parent);

    static QString windowTitle() { return QStringLiteral("Delete Account"); }

protected:
    bool event(QEvent *event) override;

private:
    void follow();

    const viewkit::theme::PanelLayout &m_layout;
    DeleteAccountPresenter &m_sheet;
};

}  // namespace tolvan::accountviews
