#include "shell/tray/TrayItem.h"

#include "accountviews/AccountViewTypes.h"
#include "log/Log.h"
#include "shell/tray/PolishBeforeInput.h"
#include "shell/tray/PopoverPlacement.h"
#include "shell/tray/TrayIconLook.h"
#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/ViewEngine.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

#include <cmath>
#include <utility>

namespace tolvan::shell::tray {
namespace {

QIcon trayIcon(bool connected) {
    const QUrl file = viewkit::theme::BrandTheme::symbol(trayIconSymbol(connected));
    return QIcon(QLatin1Char(':') + file.path());
}

QSize popoverSize(const viewkit::theme::PanelLayout &layout) {
    const double height = layout.height();
    return {viewkit::theme::panelWidth, std::isfinite(height) && height > 0
                                            ? static_cast<int>(std::ceil(height))
                                            : static_cast<int>(viewkit::theme::initialPanelHeight)};
}

}  // namespace

TrayItem::TrayItem(QQmlEngine &engine, viewkit::theme::PanelLayout &layout, accountviews::RootContent &content,
                   SignedInPanel signedIn, std::FILE *err, QObject *parent)
    : QObject(parent), m_layout(layout), m_err(err), m_popover(&engine, nullptr) {
    viewkit::theme::prepareViewEngine(engine);
    accountviews::registerAccountViewTypes();
    m_icon.setToolTip(trayToolTip());
    setConnected(false);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopover();
    });

    new PolishBeforeInput(m_popover);  // the popover's content changes under the pointer
    m_popover.setTitle(popoverTitle());
    m_popover.setColor(Qt::white);
    m_popover.setResizeMode(QQuickView::SizeRootObjectToView);
    m_popover.setInitialProperties({{QStringLiteral("content"), QVariant::fromValue(&content)},
                                    {QStringLiteral("signedInPanel"), signedIn.source},
                                    {QStringLiteral("signedInPresenters"), QVariant::fromValue(signedIn.presenters)}});
    m_popover.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Tray/qml/PopoverRoot.qml")));
    for (const auto &error : m_popover.errors())
        qCWarning(log::lifecycle) << "The panel's view cannot be loaded:" << error.toString();
    connect(&layout, &viewkit::theme::PanelLayout::heightChanged, this, [this] {
        if (m_popover.isVisible()) fitPopover();
    });
    connect(&m_popover, &QQuickWindow::frameSwapped, this, [this] {
        if (std::exchange(m_announceFrame, false)) qCInfo(log::lifecycle) << "The panel is shown";
    });
}

TrayItem::~TrayItem() = default;

void TrayItem::show() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_popover.setFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
        m_icon.show();
        return;
    }
    std::fprintf(m_err, "tolvan-remote: the desktop has no system tray; the panel opens as a window\n");
    std::fflush(m_err);
    m_popover.setFlags(Qt::Window);
    showPopover();
}

void TrayItem::follow(const async::Published<std::vector<host::ConnectedHostDevice>> &devices) {
    m_devicesSubscription = devices.observe([this](const auto &next) { setConnected(!next.empty()); });
}

void TrayItem::setConnected(bool connected) {
    m_connected = connected;
    m_icon.setIcon(trayIcon(connected));
}

void TrayItem::togglePopover() {
    if (m_popover.isVisible()) {
        m_popover.hide();
        qCInfo(log::lifecycle) << "The panel is hidden";
        return;
    }
    showPopover();
}

void TrayItem::fitPopover() {
    const QSize size = popoverSize(m_layout);
    if (m_popover.flags() & Qt::FramelessWindowHint) {
        m_popover.resize(size);
        const QRect icon = m_icon.isVisible() ? m_icon.geometry() : QRect();
        QScreen *screen =
            icon.isEmpty() ? QGuiApplication::screenAt(QCursor::pos()) : QGuiApplication::screenAt(icon.center());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) m_popover.setPosition(popoverPosition(icon, size, screen->availableGeometry()));
        return;
    }
    // The window stays where the window manager or the user put it.
    m_popover.setMinimumSize(size);
    m_popover.resize(size);
}

void TrayItem::showPopover() {
    fitPopover();
    m_announceFrame = true;
    m_popover.show();
    m_popover.raise();
    m_popover.requestActivate();
}

}  // namespace tolvan::shell::tray
