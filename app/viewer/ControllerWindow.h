#pragma once
#include <QMargins>
#include <QQuickView>
#include <QRect>
#include <QSize>

#include <functional>
#include <optional>

namespace tolvan::accountviews {
class RootContent;
}
namespace tolvan::viewkit::theme {
class PanelLayout;
}

namespace tolvan::viewer {

class HostPickerPresenter;
class VimbrelWindow;

// Where the controller window keeps its size across runs.
struct WindowSizeMemory {
    std::function<std::optional<QSize>()> load{};
    std::function<void(QSize)> save{};
};

// The controller window: made once and hidden, at least 640 × 420. Each opening gives it its size
// and place before it shows, fitted to the screen's available area (the desktop's work area, less
// its panels): the size the person gave it (remembered across runs), else the size that shows a
// picture as large as the screen whole; no larger than the area holds with the window manager's
// frame, centred at the first opening, afterwards where it was, moved no further than it must to
// lie in the area. The first opening learns the frame once the window shows, and fits and centres
// it again then. Closing it ends the session it shows and hides it; open() shows the same window again.
// Main thread only.
class ControllerWindow : public QObject {
public:
    // `engine`, `layout`, `content`, `window` and `picker` must outlive the window. The window
    // tells `window` when it is shown, hidden, minimised, restored and closed.
    ControllerWindow(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout, accountviews::RootContent &content,
                     VimbrelWindow &window, HostPickerPresenter &picker, WindowSizeMemory memory = {});

    // Brings the window forward: restored when minimised, shown, raised and activated.
    void open();
    QQuickView &view() { return m_view; }

    // How the application's other parts find the controller window among its windows.
    static QString title() { return QStringLiteral("Tolvan Remote"); }
    static constexpr int initialWidth = 1000;
    static constexpr QSize minimumSize{640, 420};
    // The session's toolbar and status bar together, which the picture shares the window with.
    static constexpr int barsHeight = 88;
    // The window size that shows a remote picture of `picture` pixels whole, at most at its own
    // size, with the bars, within `available` less the window's `frame`; never below the minimum.
    static QSize fittedSize(QSize picture, QSize available, QSize frame);
    // Where a window's `frame` goes so that it lies in `available`: moved no further than needed,
    // its top left kept in the area when the frame is larger than it.
    static QPoint placedFrame(QRect frame, QRect available);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitToWorkArea();
    void resizeTo(QSize size);

    VimbrelWindow &m_window;
    WindowSizeMemory m_memory;
    QQuickView m_view;
    bool m_minimised = false;
    bool m_placed = false;              // shown before: the place it has is its own
    std::optional<QSize> m_chosenSize;  // remembered, or given by the person
    QSize m_ownSize;                    // the last size the window gave itself
    QMargins m_frame;                   // the window manager's frame, as last seen
};

}  // namespace tolvan::viewer
