#pragma once
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcess>

#include <optional>
#include <stop_token>

namespace tolvan::async {

// The next whole line of `channel`, without its "\n". While the process runs, a partial line
// is never returned: the read waits for the rest. Once the process has exited, the remaining
// bytes come as a last line without "\n", then none. Also none when the process is destroyed
// or failed to start. Throws Cancelled when `stop` stops. Main thread only.
QCoro::Task<std::optional<QByteArray>> readLine(std::stop_token stop, QProcess &process,
                                                QProcess::ProcessChannel channel = QProcess::StandardOutput);

}  // namespace tolvan::async
