#include "viewer/ViewerTypes.h"

#include "viewer/VideoSurface.h"

#include <QQmlEngine>

namespace tolvan::viewer {

void registerViewerTypes() {
    static const bool registered = (qmlRegisterType<VideoSurface>("Tolvan.Viewer", 1, 0, "VideoSurface"), true);
    (void)registered;
}

}  // namespace tolvan::viewer
