#pragma once
#include <QProcess>

namespace tolvan::bench {

// Ends a child of the benchmark's own, by its pid: SIGTERM, and SIGKILL when it has not ended
// within five seconds.
inline void endChild(QProcess &process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace tolvan::bench
