// Linked into a view test, this gives every test a QApplication on the offscreen platform with
// the software renderer, the Basic style and the Inter font, and registers the shared presenters.
#include "accountviews/BrandTheme.h"
#include "accountviews/ButtonStyles.h"
#include "accountviews/Overlays.h"
#include "accountviews/PanelLayout.h"
#include "accountviews/ViewTypes.h"
#include "GuiTestApplication.h"

#include <QApplication>
#include <QFont>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace {

QQmlEngine *g_engine = nullptr;

class GuiApplicationEnvironment : public testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
        QApplication::setFont(QFont(tolvan::accountviews::BrandTheme::fontFamily()));
        tolvan::accountviews::registerViewTypes(m_theme, m_styles, m_overlays, m_layout);
        m_engine = std::make_unique<QQmlEngine>();
        g_engine = m_engine.get();
    }
    void TearDown() override {
        // What the windows handed over for deletion goes before the application does.
        g_engine = nullptr;
        m_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_app.reset();
    }

private:
    int m_argc = 1;
    char m_name[5] = "test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<QQmlEngine> m_engine;
    tolvan::accountviews::BrandTheme m_theme;
    tolvan::accountviews::ButtonStyles m_styles;
    tolvan::accountviews::Overlays m_overlays;
    tolvan::accountviews::PanelLayout m_layout;
};

[[maybe_unused]] testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new GuiApplicationEnvironment);

}  // namespace

QQmlEngine &tolvan::accountviews::testEngine() { return *g_engine; }
