#include "viewer/ViewerTypes.h"

#include "viewer/VideoSurface.h"

#include <QQmlEngine>

namespace tolvan::viewer {

void registerViewerTypes() { qmlRegisterType<VideoSurface>("Tolvan.Viewer", 1, 0, "VideoSurface"); }

}  // namespace tolvan::viewer
