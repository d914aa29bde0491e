#include "viewer/ControllerWindow.h"

#include "accountviews/RootContent.h"
#include "log/Log.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/ViewerTypes.h"
#include "viewer/VimbrelWindow.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/ViewEngine.h"

#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tolvan::viewer {

ControllerWindow::ControllerWindow(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout,
                                   accountviews::RootContent &content, VimbrelWindow &window,
                                   HostPickerPresenter &picker, WindowSizeMemory memory)
    : m_window(window), m_memory(std::move(memory)), m_view(&engine, nullptr) {
    viewkit::theme::prepareViewEngine(engine);
    registerViewerTypes();
    m_view.setTitle(title());
    m_view.setColor(Qt::white);
    m_view.setResizeMode(QQuickView::SizeRootObjectToView);
    m_view.setMinimumSize(minimumSize);
    const double height = layout.height();
    QSize size(initialWidth, std::isfinite(height) ? std::max(minimumSize.height(), static_cast<int>(std::ceil(height)))
                                                   : minimumSize.height());
    if (const auto remembered = m_memory.load ? m_memory.load() : std::nullopt; remembered && remembered->isValid()) {
        m_chosenSize = remembered->expandedTo(minimumSize);
        size = *m_chosenSize;
    }
    resizeTo(size);
    m_view.setInitialProperties({{QStringLiteral("content"), QVariant::fromValue(&content)},
                                 {QStringLiteral("window"), QVariant::fromValue(&window)},
                                 {QStringLiteral("picker"), QVariant::fromValue(&picker)}});
    m_view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Viewer/qml/ControllerWindowRoot.qml")));
    for (const auto &error : m_view.errors())
        qCWarning(log::lifecycle) << "The controller window's view cannot be loaded:" << error.toString();
    m_view.installEventFilter(this);
    QObject::connect(&m_view, &QWindow::visibleChanged, &window,
                     [&window](bool visible) { window.contentShown(visible); });
    QObject::connect(&m_view, &QWindow::windowStateChanged, &window, [this, &window](Qt::WindowState state) {
        const bool minimised = state == Qt::WindowMinimized;
        if (minimised == m_minimised) return;
        m_minimised = minimised;
        window.windowMinimised(m_view.title(), minimised);
    });
}

QSize ControllerWindow::fittedSize(QSize picture, QSize available, QSize frame) {
    if (picture.isEmpty()) return minimumSize;
    const double room = available.height() - frame.height() - barsHeight;
    const double scale = std::min({1.0, (available.width() - frame.width()) / static_cast<double>(picture.width()),
                                   room / static_cast<double>(picture.height())});
    const QSize fitted(static_cast<int>(std::floor(picture.width() * std::max(scale, 0.0))),
                       static_cast<int>(std::floor(picture.height() * std::max(scale, 0.0))) + barsHeight);
    return fitted.expandedTo(minimumSize);
}

QPoint ControllerWindow::placedFrame(QRect frame, QRect available) {
    const auto place = [](int at, int length, int start, int areaLength) {
        return std::max(start, std::min(at, start + areaLength - length));
    };
    return {place(frame.x(), frame.width(), available.x(), available.width()),
            place(frame.y(), frame.height(), available.y(), available.height())};
}

void ControllerWindow::fitToWorkArea() {
    QScreen *screen = m_view.screen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const QSize frame(m_frame.left() + m_frame.right(), m_frame.top() + m_frame.bottom());
    const QSize size = m_chosenSize.value_or(fittedSize(screen->size(), available.size(), frame))
                           .boundedTo(available.size() - frame)
                           .expandedTo(minimumSize);
    const QSize outer = size + frame;
    const QPoint centred = available.topLeft() + QPoint((available.width() - outer.width()) / 2,
                                                        (available.height() - outer.height()) / 2);
    const QPoint was = m_view.position() - QPoint(m_frame.left(), m_frame.top());
    const QPoint at = placedFrame(QRect(m_placed ? was : centred, outer), available);
    if (size != m_view.size()) resizeTo(size);
    // Placed by its frame while the frame is not known yet; by its own corner inside the frame
    // once it is (a hidden window has no frame, and its frame position is its own).
    if (m_frame.isNull()) {
        m_view.setFramePosition(at);
    } else if (const QPoint inside = at + QPoint(m_frame.left(), m_frame.top()); inside != m_view.position()) {
        m_view.setPosition(inside);
    }
}

void ControllerWindow::resizeTo(QSize size) {
    m_ownSize = size;
    m_view.resize(size);
}

bool ControllerWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched != &m_view) return false;
    if (event->type() == QEvent::Close) m_window.windowClosed();
    // The frame is known once the window shows (it is none while hidden): a frame other than the
    // one the window was fitted with fits it again.
    if (event->type() == QEvent::Expose && m_view.isExposed()) {
        const QMargins frame = m_view.frameMargins();
        if (!frame.isNull() && frame != m_frame) {
            m_frame = frame;
            fitToWorkArea();
        }
        m_placed = true;
    }
    // A size the person gives the window is kept for the next run.
    if (event->type() == QEvent::Resize && m_view.isVisible()) {
        const QSize size = static_cast<QResizeEvent *>(event)->size();
        if (size != m_ownSize) {
            m_chosenSize = size;
            m_ownSize = size;
            if (m_memory.save) m_memory.save(size);
        }
    }
    return false;
}

void ControllerWindow::open() {
    if (m_view.windowStates() & Qt::WindowMinimized) m_view.setWindowStates(m_view.windowStates() & ~Qt::WindowMinimized);
    if (!m_view.isVisible()) fitToWorkArea();
    m_view.show();
    m_view.raise();
    m_view.requestActivate();
}

}  // namespace tolvan::viewer
