#pragma once
#include <QString>

#include <optional>

namespace tolvan::viewkit::theme {

// Which scene graph backend draws the process's windows: `automatic` takes the software renderer
// where the only OpenGL is a software rasteriser (it draws each window's whole picture on the
// CPU, in place of the software renderer's changed areas only) or where there is none, and
// OpenGL elsewhere.
enum class SceneGraphChoice { automatic, software, openGL };

// The choice a setting names: "auto", "software" or "opengl"; none for another text.
std::optional<SceneGraphChoice> sceneGraphChoiceNamed(const QString &name);

// Whether an OpenGL renderer string (GL_RENDERER) names a software rasteriser.
bool isSoftwareRasteriser(const QString &renderer);

// Sets the backend of the windows made from now on, once the GUI application exists and before
// its first Qt Quick window; QT_QUICK_BACKEND, where set, overrides `choice`. Returns which was
// chosen and why, for the log ("software: the only OpenGL is the software rasteriser …").
QString chooseSceneGraphBackend(SceneGraphChoice choice);

}  // namespace tolvan::viewkit::theme
