/*
 * Finds a display name in two steps: the PRETTY_HOSTNAME assignment of a machine-info file, parsed
 * line by line and unquoted, then the host name from the callable given at construction. Both
 * results pass through the same trimming, which turns a blank name into none, so a pretty name of
 * spaces falls through to the host name.
 */
#include "computername/MachineInfoComputerName.h"

#include <QFile>
#include <QSysInfo>

namespace tolvan::computername {
namespace {

std::optional<QString> nonBlank(const QString &name) {
    const auto trimmed = name.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// One value as an environment file writes it; the text after the "=".
QString unquote(QByteArray value) {
    QByteArray out;
    value = value.trimmed();
    if (value.startsWith('\'')) {
        const auto end = value.indexOf('\'', 1);
        // Backslashes stay as they are here. For 'ab' the closing quote is at 3, so 2 bytes are
        // taken from index 1; without a closing quote, -1 takes the rest.
        return QString::fromUtf8(value.mid(1, end < 0 ? -1 : end - 1));
    }
    const bool quoted = value.startsWith('"');
    for (qsizetype i = quoted ? 1 : 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '"') break;
        // The escaped byte is copied unseen, so \" does not end the value; a backslash at the very
        // end is kept.
        if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
            continue;
        }
        out += c;
    }
    return QString::fromUtf8(out);
}

}  // namespace

MachineInfoComputerName::MachineInfoComputerName(QString machineInfoPath, HostNameSource hostName)
    : m_path(std::move(machineInfoPath)), m_hostName(std::move(hostName)) {}

std::optional<QString> MachineInfoComputerName::localizedName() const {
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (auto pretty = prettyHostName(file.read(64 * 1024))) return pretty;
    }
    // Calling an empty std::function would throw.
    if (!m_hostName) return std::nullopt;
    if (const auto name = m_hostName()) return nonBlank(*name);
    return std::nullopt;
}

std::optional<QString> MachineInfoComputerName::prettyHostName(const QByteArray &machineInfo) {
    std::optional<QString> found;
    for (const auto &rawLine : machineInfo.split('\n')) {
        const auto line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) continue;
        const auto equals = line.indexOf('=');
        if (equals < 0 || line.left(equals).trimmed() != "PRETTY_HOSTNAME") continue;
        found = unquote(line.mid(equals + 1));  // the last assignment wins
    }
    if (!found) return std::nullopt;
    // Only the last assignment counts: if it is blank, the result is none even when an earlier
    // line held a name.
    return nonBlank(*found);
}

std::optional<QString> MachineInfoComputerName::systemHostName() {
    return nonBlank(QSysInfo::machineHostName());
}

}  // namespace tolvan::computername
