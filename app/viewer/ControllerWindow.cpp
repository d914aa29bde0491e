#include "viewer/ControllerWindow.h"

#include "accountviews/RootContent.h"
#include "log/Log.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/ViewerTypes.h"
#include "viewer/VimbrelWindow.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/ViewEngine.h"

#include <cmath>

namespace tolvan::viewer {

ControllerWindow::ControllerWindow(QQmlEngine &engine, const viewkit::theme::PanelLayout &layout,
                                   accountviews::RootContent &content, VimbrelWindow &window,
                                   HostPickerPresenter &picker)
    : m_view(&engine, nullptr) {
    viewkit::theme::prepareViewEngine(engine);
    registerViewerTypes();
    m_view.setTitle(title());
    m_view.setColor(Qt::white);
    m_view.setResizeMode(QQuickView::SizeRootObjectToView);
    m_view.setMinimumSize(minimumSize);
    const double height = layout.height();
    m_view.resize(initialWidth, std::isfinite(height) ? std::max(minimumSize.height(), static_cast<int>(std::ceil(height)))
                                                      : minimumSize.height());
    m_view.setInitialProperties({{QStringLiteral("content"), QVariant::fromValue(&content)},
                                 {QStringLiteral("window"), QVariant::fromValue(&window)},
                                 {QStringLiteral("picker"), QVariant::fromValue(&picker)}});
    m_view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Viewer/qml/ControllerWindowRoot.qml")));
    for (const auto &error : m_view.errors())
        qCWarning(log::lifecycle) << "The controller window's view cannot be loaded:" << error.toString();
    QObject::connect(&m_view, &QWindow::visibleChanged, &window,
                     [&window](bool visible) { window.contentShown(visible); });
    QObject::connect(&m_view, &QWindow::windowStateChanged, &window, [this, &window](Qt::WindowState state) {
        const bool minimised = state == Qt::WindowMinimized;
        if (minimised == m_minimised) return;
        m_minimised = minimised;
        window.windowMinimised(m_view.title(), minimised);
    });
}

void ControllerWindow::open() {
    if (m_view.windowStates() & Qt::WindowMinimized) m_view.setWindowStates(m_view.windowStates() & ~Qt::WindowMinimized);
    m_view.show();
    m_view.raise();
    m_view.requestActivate();
}

}  // namespace tolvan::viewer
