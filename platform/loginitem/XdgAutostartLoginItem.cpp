#include "loginitem/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace tolvan::loginitem {
namespace {

// A word of an Exec value: in double quotes, with the characters the format reserves inside them
// escaped, then the string value's own escape of the backslash, and "%" doubled (no field codes).
QString quoted(const QString &word) {
    QString inner;
    for (const QChar c : word) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') inner += u'\\';
        inner += c;
    }
    inner.replace(u'\\', QStringLiteral("\\\\"));
    inner.replace(u'%', QStringLiteral("%%"));
    return u'"' + inner + u'"';
}

// The program of an Exec value: its first word, unquoted; none when the value is malformed.
std::optional<QString> programOf(QString exec) {
    exec.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    exec.replace(QStringLiteral("%%"), QStringLiteral("%"));
    exec = exec.trimmed();
    if (!exec.startsWith(u'"')) return exec.section(u' ', 0, 0);
    QString word;
    for (qsizetype i = 1; i < exec.size(); ++i) {
        if (exec[i] == u'\\' && i + 1 < exec.size()) word += exec[++i];
        else if (exec[i] == u'"') return word;
        else word += exec[i];
    }
    return std::nullopt;
}

}  // namespace

QString XdgAutostartLoginItem::entryPath() const {
    return m_settings.autostartDirectory + u'/' + m_settings.name + QStringLiteral(".desktop");
}

QString XdgAutostartLoginItem::execLine() const {
    QStringList words{quoted(m_settings.executable)};
    for (const auto &argument : m_settings.arguments) words << quoted(argument);
    return words.join(u' ');
}

LoginItemStatus XdgAutostartLoginItem::status() {
    QFile entry(entryPath());
    if (!entry.open(QIODevice::ReadOnly)) return LoginItemStatus::notRegistered;
    std::optional<QString> program;
    bool inEntry = false;
    while (!entry.atEnd()) {
        const auto line = QString::fromUtf8(entry.readLine()).trimmed();
        if (line.startsWith(u'[')) inEntry = line == QStringLiteral("[Desktop Entry]");
        else if (inEntry && line.startsWith(QStringLiteral("Exec="))) program = programOf(line.mid(5));
    }
    if (!program || program->isEmpty()) return LoginItemStatus::notFound;
    const QFileInfo file(*program);
    return file.isFile() && file.isExecutable() ? LoginItemStatus::enabled : LoginItemStatus::notFound;
}

void XdgAutostartLoginItem::registerItem() {
    if (!QDir().mkpath(m_settings.autostartDirectory))
        throw LoginItemError("The folder " + m_settings.autostartDirectory.toStdString() + " cannot be made.");
    // A link at the entry's place goes first (the save would write through it); the entry is then
    // written aside and renamed into place, so a reader never sees half of it.
    if (QFileInfo(entryPath()).isSymLink() && !QFile::remove(entryPath()))
        throw LoginItemError("The link " + entryPath().toStdString() + " cannot be removed.");
    QSaveFile entry(entryPath());
    if (!entry.open(QIODevice::WriteOnly)) throw LoginItemError(entry.errorString().toStdString());
    const auto text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nNoDisplay=true\n"
                                     "X-GNOME-Autostart-enabled=true\n")
                          .arg(m_settings.title, execLine());
    entry.write(text.toUtf8());
    entry.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                         QFileDevice::ReadOther);
    if (!entry.commit()) throw LoginItemError(entry.errorString().toStdString());
}

void XdgAutostartLoginItem::unregisterItem() {
    QFile entry(entryPath());
    if (!entry.exists() && !QFileInfo(entryPath()).isSymLink()) return;
    if (!entry.remove()) throw LoginItemError(entry.errorString().toStdString());
}

bool XdgAutostartLoginItem::isRunning() {
    const QDir proc(m_settings.procRoot);
    const auto uid = QString::number(m_settings.uid);
    for (const auto &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toLong(&numeric);
        if (!numeric) continue;
        // The link's own text: a deleted or replaced program reads differently and does not count.
        if (QFile::symLinkTarget(proc.filePath(pid + QStringLiteral("/exe"))) != m_settings.executable) continue;
        QFile status(proc.filePath(pid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly)) continue;
        while (!status.atEnd()) {
            const auto line = QString::fromUtf8(status.readLine());
            if (!line.startsWith(QStringLiteral("Uid:"))) continue;
            if (line.mid(4).simplified().section(u' ', 0, 0) == uid) return true;
            break;
        }
    }
    return false;
}

}  // namespace tolvan::loginitem
