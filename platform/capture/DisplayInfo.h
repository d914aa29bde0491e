#pragma once
#include <QRect>
#include <QString>
#include <QUuid>

#include <cstdint>

namespace tolvan::capture {

// One display (an XRandR monitor) that can be captured.
struct DisplayInfo {
    std::uint32_t id = 0;  // stable while the monitor keeps its name and panel; never 0
    QString name;          // the monitor's name, e.g. "DP-1"
    QRect bounds;          // position and size in the X screen, in pixels
    double scaleFactor = 1;
    bool isMain = false;   // the primary monitor, else the first one listed
    QUuid uuid;            // stable across restarts: from the name and the panel's EDID

    int width() const { return bounds.width(); }
    int height() const { return bounds.height(); }
    friend bool operator==(const DisplayInfo &, const DisplayInfo &) = default;
};

}  // namespace tolvan::capture
