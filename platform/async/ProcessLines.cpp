#include "async/ProcessLines.h"

#include "async/Wait.h"

#include <QPointer>

namespace tolvan::async {

QCoro::Task<std::optional<QByteArray>> readLine(std::stop_token stop, QProcess &process,
                                                QProcess::ProcessChannel channel) {
    const QPointer<QProcess> alive(&process);
    const auto readyRead =
        channel == QProcess::StandardOutput ? &QProcess::readyReadStandardOutput : &QProcess::readyReadStandardError;
    for (;;) {
        if (!alive) co_return std::nullopt;
        process.setReadChannel(channel);
        if (process.canReadLine()) {
            QByteArray line = process.readLine();
            line.chop(1);
            co_return line;
        }
        if (process.state() == QProcess::NotRunning) {
            if (process.bytesAvailable() > 0) co_return process.readAll();
            co_return std::nullopt;
        }
        co_await Wait(stop)
            .signal(&process, readyRead)
            .signal(&process, &QProcess::finished)
            .failure(&process, &QProcess::errorOccurred);
    }
}

}  // namespace tolvan::async
