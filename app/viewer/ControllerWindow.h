#pragma once
#include <QQuickView>

namespace tolvan::accountviews {
class PanelLayout;
class RootContent;
}  // namespace tolvan::accountviews

namespace tolvan::viewer {

class HostPickerPresenter;
class VimbrelWindow;

// The controller window: made once and hidden, 1000 px wide by the shared panel height, at
// least 640 × 420. Closing it only hides it; open() shows the same window again with its
// content as it was. Main thread only.
class ControllerWindow {
public:
    // `engine`, `layout` and `content` must outlive the window, as must `window` and `picker`,
    // the signed-in content's presenters (without them a signed-in user sees the loading layer).
    // The window tells `window` when it is shown, hidden, minimised and restored.
    ControllerWindow(QQmlEngine &engine, const accountviews::PanelLayout &layout, accountviews::RootContent &content,
                     VimbrelWindow *window = nullptr, HostPickerPresenter *picker = nullptr);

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
