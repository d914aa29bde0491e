#include "controller/ConnectedDuration.h"

namespace tolvan::controller {

QString connectedDurationText(std::optional<std::chrono::system_clock::time_point> connectedAt,
                              std::chrono::system_clock::time_point at) {
    if (!connectedAt) return QStringLiteral("00:00");
    const auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(at - *connectedAt).count());
    const long long hours = seconds / 3600;
    const int minutes = static_cast<int>(seconds / 60 % 60);
    const int secs = static_cast<int>(seconds % 60);
    if (hours > 0) return QString::asprintf("%lld:%02d:%02d", hours, minutes, secs);
    return QString::asprintf("%02d:%02d", minutes, secs);
}

}  // namespace tolvan::controller
