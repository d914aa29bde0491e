#pragma once
#include <QQuickView>

namespace tolvan::accountviews {
class RootContent;
}
namespace tolvan::viewkit::theme {
class PanelLayout;
}

namespace tolvan::viewer {

class HostPickerPresenter;
class VimbrelWindow;

// The controller window: made once and hidden, 1000 px wide by the shared panel height, at
// least 640 × 420. Closing it only hides it; open() shows the same window again with its
// content as it was. Main thread only.
class ControllerWindow {
public:
    // `engine`, `layout`, `content`, `window` and `picker` must outlive the window. The window
    // tells `window` when it is shown, hidden, minimised and restored.
    ControllerWindow(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout, accountviews::RootContent &content,
                     VimbrelWindow &window, HostPickerPresenter &picker);

    // Brings the window forward: restored when minimised, shown, raised and activated.
    void open();
    QQuickView &view() { return m_view; }

    // How the application's other parts find the controller window among its windows.
    static QString title() { return QStringLiteral("Tolvan Remote"); }
    static constexpr int initialWidth = 1000;
    static constexpr QSize minimumSize{640, 420};

private:
    QQuickView m_view;
    bool m_minimised = false;
};

}  // namespace tolvan::viewer
