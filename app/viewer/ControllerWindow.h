#pragma once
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

// The controller window: made once and hidden, at its remembered size, else 1000 px wide by the
// shared panel height; at least 640 × 420. Until a size is remembered, the first remote screen
// sizes it to show the remote picture in the screen's available area, and moves it there when it
// would reach past it (under a panel); a size the person gives
// it, or that first fit, is remembered. Closing it ends the session it shows and hides it;
// open() shows the same window again. Main thread only.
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
    void fitToRemotePicture();
    void resizeTo(QSize size);

    VimbrelWindow &m_window;
    WindowSizeMemory m_memory;
    QQuickView m_view;
    bool m_minimised = false;
    bool m_sizeChosen = false;  // remembered, fitted or given by the person: no fit any more
    QSize m_ownSize;            // the last size the window gave itself
};

}  // namespace tolvan::viewer
