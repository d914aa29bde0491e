#pragma once
#include <QString>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace tolvan::log {

// Records every log message of the process while it lives (from any thread) instead of printing
// it, and restores the previous handler when it goes. One at a time.
class CapturingLogSink {
public:
    struct Entry {
        QString category;  // the full category name, "com.dovrel.tolvanremote.Lifecycle"
        QtMsgType type = QtInfoMsg;
        QString message;
    };

    CapturingLogSink();
    ~CapturingLogSink();
    CapturingLogSink(const CapturingLogSink &) = delete;
    CapturingLogSink &operator=(const CapturingLogSink &) = delete;

    std::vector<Entry> entries() const;
    // The messages of one category, in order; `area` is the part after the subsystem ("Lifecycle").
    std::vector<QString> messages(const QString &area) const;
    // Whether some message of `area` contains `text`.
    bool contains(const QString &area, const QString &text) const;
    void clear();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace tolvan::log
