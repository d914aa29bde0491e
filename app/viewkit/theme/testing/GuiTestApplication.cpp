// Linked into a view test, this gives every test a QApplication on the offscreen platform with
// the software renderer, the Basic style and the Inter font, and a QML engine for the views.
#include "viewkit/theme/testing/GuiTestApplication.h"

#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/ViewEngine.h"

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
        QApplication::setFont(QFont(tolvan::viewkit::theme::BrandTheme::fontFamily()));
        m_engine = std::make_unique<QQmlEngine>();
        tolvan::viewkit::theme::prepareViewEngine(*m_engine);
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
};

[[maybe_unused]] testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new GuiApplicationEnvironment);

}  // namespace

QQmlEngine &tolvan::viewkit::theme::testEngine() {
    return *g_engine;
}
