#include "shell/InstanceLock.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvan::shell {

InstanceLock::InstanceLock(const QString &path) {
    const QByteArray file = QFile::encodeName(path);
    // Not followed through a link, so that the lock never creates or truncates another file.
    m_fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        m_failure = QStringLiteral("the instance lock %1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    int result;
    do result = ::flock(m_fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_state = State::held;
        return;
    }
    if (errno == EWOULDBLOCK) {
        m_state = State::otherInstance;
    } else {
        m_failure = QStringLiteral("the instance lock %1 cannot be taken: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(m_fd);
    m_fd = -1;
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

QString InstanceLock::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tolvan-remote.lock");
}

}  // namespace tolvan::shell
