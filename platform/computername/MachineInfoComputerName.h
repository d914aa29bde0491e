#pragma once
#include "computername/ComputerName.h"

#include <QString>

#include <functional>
#include <optional>

namespace tolvan::computername {

// The pretty host name that hostnamectl keeps as PRETTY_HOSTNAME in /etc/machine-info, else the
// host name; blank names count as none. The file is read on every call (it is a few bytes) so
// that a rename shows at once; a missing or unreadable file is no name.
class MachineInfoComputerName final : public ComputerName {
public:
    using HostNameSource = std::function<std::optional<QString>()>;

    explicit MachineInfoComputerName(QString machineInfoPath = QStringLiteral("/etc/machine-info"),
                                     HostNameSource hostName = systemHostName);

    std::optional<QString> localizedName() const override;

    // The value of PRETTY_HOSTNAME in the text of a machine-info file: an environment-style
    // assignment whose value may be double-quoted (with backslash escapes), single-quoted or bare.
    static std::optional<QString> prettyHostName(const QByteArray &machineInfo);
    // The kernel's host name, or none when it is empty.
    static std::optional<QString> systemHostName();

private:
    QString m_path;
    HostNameSource m_hostName;
};

}  // namespace tolvan::computername
