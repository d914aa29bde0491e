/*
 * Selects the Qt Quick backend by precedence: the environment variable, then an explicit setting,
 * then a probe of the display's OpenGL. The probe makes a throwaway context and reads its renderer
 * name, which is matched against known software rasterisers.
 */
#include "viewkit/theme/SceneGraphBackend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

namespace tolvan::viewkit::theme {
namespace {

// GL_RENDERER of this display's default OpenGL context; empty where none can be made current.
QString openGLRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    // The surface takes the format the context really got, since makeCurrent() needs the two to be
    // compatible.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    // Copied while the context is still current, because the text belongs to the OpenGL
    // implementation; glGetString() may also return null.
    QString name = renderer ? QString::fromLatin1(renderer) : QString();
    context.doneCurrent();
    return name;
}

}  // namespace

// The match is exact and case-sensitive: "OpenGL" gives nullopt.
std::optional<SceneGraphChoice> sceneGraphChoiceNamed(const QString &name) {
    if (name == QLatin1String("auto")) return SceneGraphChoice::automatic;
    if (name == QLatin1String("software")) return SceneGraphChoice::software;
    if (name == QLatin1String("opengl")) return SceneGraphChoice::openGL;
    return std::nullopt;
}

bool isSoftwareRasteriser(const QString &renderer) {
    // Mesa's software rasterisers: llvmpipe, softpipe and the classic swrast.
    for (const char *name : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
        // A substring is enough, as renderer strings can carry details around the name.
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    }
    return false;
}

QString chooseSceneGraphBackend(SceneGraphChoice choice) {
    QString chosen;
    // Qt reads the variable itself, so no API is set here and no probe runs; a variable that is
    // set but empty counts as unset.
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        chosen = QStringLiteral("as QT_QUICK_BACKEND says (\"%1\")").arg(qEnvironmentVariable("QT_QUICK_BACKEND"));
    } else if (choice == SceneGraphChoice::software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        chosen = QStringLiteral("software, as the settings say");
    } else if (choice == SceneGraphChoice::openGL) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        chosen = QStringLiteral("OpenGL, as the settings say");
    } else if (const QString renderer = openGLRenderer(); renderer.isEmpty()) {
        // An empty name stands for a failed context, an invalid surface or a null renderer string
        // alike.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        chosen = QStringLiteral("software: no OpenGL context could be made");
    } else if (isSoftwareRasteriser(renderer)) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        chosen = QStringLiteral("software: the only OpenGL is the software rasteriser \"%1\"").arg(renderer);
    } else {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        chosen = QStringLiteral("OpenGL on \"%1\"").arg(renderer);
    }
    return chosen;
}

}  // namespace tolvan::viewkit::theme
