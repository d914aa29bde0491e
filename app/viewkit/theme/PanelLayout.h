#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQmlEngine;

namespace tolvan::viewkit::theme {

// The content width of the popover and the frame width of every panel, in pixels.
inline constexpr int panelWidth = 342;
// The height every panel starts with, before the dashboard measured its content.
inline constexpr double initialPanelHeight = 425.0;
// The headline font's pixel size (bold) for section titles, badges and row titles.
inline constexpr int panelHeadlineSize = 13;

// The height shared by all panels: the dashboard writes it from its measured content, the
// panels, the popover and the controller window read it. A write that equals the stored value
// tells nobody; a NaN on either side always counts as a change. One per QML engine, its singleton
// PanelLayout. Main thread only.
class PanelLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double height READ height WRITE setHeight NOTIFY heightChanged)
    Q_PROPERTY(int width READ width CONSTANT)
public:
    using QObject::QObject;

    // The engine's one layout, which its views bind; it lives as long as the engine.
    static PanelLayout &of(QQmlEngine &engine);

    double height() const { return m_height; }
    void setHeight(double height);
    int width() const { return panelWidth; }

signals:
    void heightChanged();

private:
    double m_height = initialPanelHeight;
};

}  // namespace tolvan::viewkit::theme
