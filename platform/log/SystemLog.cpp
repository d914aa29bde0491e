#include "log/SystemLog.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <cstdio>
#include <mutex>

#include <syslog.h>
#include <unistd.h>

namespace tolvan::log {
namespace {

bool g_toJournal = false;
bool g_toStandardError = true;
QByteArray g_identifier;  // openlog keeps the pointer, so the bytes must live on
std::mutex g_standardErrorMutex;

int priority(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return LOG_DEBUG;
    case QtInfoMsg: return LOG_INFO;
    case QtWarningMsg: return LOG_WARNING;
    case QtCriticalMsg: return LOG_ERR;
    case QtFatalMsg: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char *typeName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "error";
    case QtFatalMsg: return "fatal";
    }
    return "info";
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    const QByteArray text = message.toUtf8();
    const char *category = context.category ? context.category : "default";
    if (g_toJournal) syslog(priority(type), "%s: %s", category, text.constData());
    if (g_toStandardError) {
        const std::lock_guard lock(g_standardErrorMutex);
        std::fprintf(stderr, "%s %s: %s\n", category, typeName(type), text.constData());
        std::fflush(stderr);
    }
    if (type == QtFatalMsg) std::abort();
}

}  // namespace

void installSystemLog(const QString &identifier, bool alsoStandardError) {
    // The journal's own socket tells whether journald runs; its syslog socket then feeds it.
    g_toJournal = ::access("/run/systemd/journal/socket", F_OK) == 0;
    g_toStandardError = !g_toJournal || alsoStandardError;
    if (g_toJournal) {
        g_identifier = identifier.toUtf8();
        openlog(g_identifier.constData(), LOG_PID, LOG_USER);
    }
    qInstallMessageHandler(handle);
}

}  // namespace tolvan::log
