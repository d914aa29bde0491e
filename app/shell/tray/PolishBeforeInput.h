#pragma once
#include <QObject>

class QQuickWindow;

namespace tolvan::shell::tray {

// Lays out a view's positioners and layouts before a button press or release reaches its items.
// A Column places a child that has just become visible only at the next frame's polish; until
// then the child sits where it was (at 0, 0 when it was never shown) and takes the clicks meant
// for what lies under it there — a banner that appears above a button makes the button deaf
// until the frame. Install it on the window; it must not outlive the window.
class PolishBeforeInput : public QObject {
public:
    explicit PolishBeforeInput(QQuickWindow &window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QQuickWindow &m_window;
};

}  // namespace tolvan::shell::tray
