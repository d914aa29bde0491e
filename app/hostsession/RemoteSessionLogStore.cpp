/*
 * Keeps the session list in memory and mirrors it to one file. The constructor reads the file,
 * closes and sorts the entries; from then on memory leads and the file is only written. Each
 * change copies the published list, edits the copy, publishes it and only then saves, because
 * save() serializes what is published. Saves hand finished bytes to a worker, and the time of the
 * last attempt throttles those that mere activity asks for. The totals and summaries are computed
 * from the published list on request.
 */
#include "hostsession/RemoteSessionLogStore.h"

#include "async/Clock.h"
#include "log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <map>

namespace tolvan::hostsession {

namespace {

// Letter case and accents aside, under the user's locale: "Café iPad" and "cafe IPAD" alike.
QString folded(const QString &name) {
    QString stripped;
    // Decomposition splits "é" into "e" and a combining accent, which is a nonspacing mark and is
    // dropped here; undecomposed, the accented letter would pass as one character.
    for (const QChar c : name.normalized(QString::NormalizationForm_D)) {
        if (c.category() != QChar::Mark_NonSpacing) stripped.append(c);
    }
    return QLocale().toLower(stripped.normalized(QString::NormalizationForm_C));
}

QString groupKey(const RemoteSessionLogEntry &entry) {
    // The id wins over the name, so a renamed controller stays in one group. The prefixes keep id
    // keys and name keys from meeting.
    if (entry.clientDeviceId) return QStringLiteral("id:") + QString::fromStdString(entry.clientDeviceId->toString());
    return QStringLiteral("fallback:") + QString::fromUtf8(protocol::rawValue(entry.family).data()) +
           QLatin1Char(':') + folded(entry.displayName);
}

}  // namespace

QString RemoteSessionLogStore::defaultFilePath(const QString &applicationDataDirectory) {
    return QDir(applicationDataDirectory).filePath(QStringLiteral("com.dovrel.vimbrel/remote-session-log-v1.json"));
}

RemoteSessionLogStore::RemoteSessionLogStore(QString filePath, async::Clock &clock)
    : m_clock(clock), m_filePath(std::move(filePath)) {
    // With more than one thread an older snapshot could be committed after a newer one and undo
    // it.
    m_saves.setMaxThreadCount(1);
    // Must come before the save below, since loading may set m_fileProtected.
    auto entries = load();
    bool closed = false;
    for (auto &entry : entries) {
        if (entry.endedAt) continue;
        entry.endedAt = entry.lastActivityAt;  // the application ended while it was open
        closed = true;
    }
    // Newest start first; recordActivity keeps to this by inserting new entries at the front.
    // Entries with equal starts keep their order in the file.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.startedAt > b.startedAt; });
    m_entries.set(std::move(entries));
    if (closed) save();
}

RemoteSessionLogStore::~RemoteSessionLogStore() { m_saves.waitForDone(); }

std::vector<RemoteSessionLogEntry> RemoteSessionLogStore::load() {
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly)) return {};  // no log yet
    const QByteArray bytes = file.readAll();
    file.close();
    try {
        return protocol::decode<std::vector<Entry>>(
            protocol::parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))), {});
    } catch (const protocol::DecodingError &e) {
        qCCritical(log::remoteSessionLog, "Could not read local remote log: %s", e.what());
    }
    // Kept aside, so that the next save does not destroy what may still be recovered from it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.wallTime().time_since_epoch());
    const QString stamp = QDateTime::fromMSecsSinceEpoch(now.count(), Qt::UTC).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString backup = m_filePath + QStringLiteral(".unreadable-") + stamp;
    // The stamp has whole seconds, so a second backup within one second needs another name: the
    // suffixes run "-2", "-3" and so on. QFile::rename does not overwrite an existing file.
    for (int n = 2; QFileInfo::exists(backup); ++n) {
        backup = m_filePath + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    }
    if (QFile::rename(m_filePath, backup)) {
        qCInfo(log::remoteSessionLog, "Kept the unreadable local remote log as %s", qUtf8Printable(backup));
    } else {
        // Stays set as long as the store lives: the log goes on in memory, and every save reports
        // a failure instead of writing.
        m_fileProtected = true;
        qCCritical(log::remoteSessionLog, "Could not keep the unreadable local remote log aside; it is left as it is");
    }
    return {};
}

void RemoteSessionLogStore::save() {
    protocol::Json list = protocol::Json::array();
    for (const auto &entry : m_entries.value()) list.push_back(entry.toJson());
    // The replace handler puts a substitute character for invalid UTF-8, where the default one
    // would throw out of save().
    const QByteArray bytes = QByteArray::fromStdString(list.dump(2, ' ', false, protocol::Json::error_handler_t::replace));
    const bool fileProtected = m_fileProtected;
    // The task captures copies and not the store, so the worker never touches the entries, which
    // belong to the main thread.
    m_saves.start([path = m_filePath, bytes, fileProtected] {
        const auto fail = [](const QString &reason) {
            qCCritical(log::remoteSessionLog, "Could not save local remote log: %s", qUtf8Printable(reason));
        };
        if (fileProtected) return fail(QStringLiteral("the unreadable log in its place is kept"));
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) return fail(QStringLiteral("cannot create ") + folder);
        // Writes to a temporary file that takes the place of the log only on commit; an early
        // return leaves the earlier log as it was.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
        if (file.write(bytes) != bytes.size()) return fail(file.errorString());
        if (!file.commit()) fail(file.errorString());
    });
}

void RemoteSessionLogStore::waitForSaves() { m_saves.waitForDone(); }

void RemoteSessionLogStore::saveIfDue(Date at) {
    // The first activity saves at once. After a save at 100 s, activity at 104 s stays in memory
    // and activity at 105 s is written, along with all changes since.
    if (m_lastPersistedAt && at - *m_lastPersistedAt < kSaveInterval) return;
    save();
    m_lastPersistedAt = m_clock.wallTime();  // the attempt counts, also when it fails
}

// The iterator points into the published list, so callers turn it into an index before they
// publish a changed copy. Yields the end for an unknown session.
std::vector<RemoteSessionLogEntry>::const_iterator RemoteSessionLogStore::find(const protocol::Uuid &sessionID) const {
    const auto &entries = m_entries.value();
    return std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.id == sessionID; });
}

void RemoteSessionLogStore::recordActivity(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device,
                                           Date at) {
    auto entries = m_entries.value();
    // For an unknown session the index equals the size, which selects the insertion below.
    const auto index = find(sessionID) - m_entries.value().begin();
    if (index < static_cast<std::ptrdiff_t>(entries.size())) {
        auto &entry = entries[static_cast<std::size_t>(index)];
        // A report without an id does not erase one already known, which would move the entry to a
        // name group.
        if (device.clientDeviceId) entry.clientDeviceId = device.clientDeviceId;
        entry.displayName = device.displayName;
        entry.family = device.family;
        // A report that arrives late does not move the last activity back.
        if (at >= entry.lastActivityAt) entry.lastActivityAt = at;
    } else {
        entries.insert(entries.begin(), Entry{sessionID, device.clientDeviceId, device.displayName, device.family, at,
                                              at, std::nullopt});
    }
    m_entries.set(std::move(entries));
    saveIfDue(at);
}

void RemoteSessionLogStore::updateDevice(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device) {
    const auto found = find(sessionID);
    // Only activity opens an entry; a profile for an unknown session is dropped.
    if (found == m_entries.value().end()) return;
    const auto index = static_cast<std::size_t>(found - m_entries.value().begin());
    auto entries = m_entries.value();
    auto &entry = entries[index];
    if (device.clientDeviceId) entry.clientDeviceId = device.clientDeviceId;
    entry.displayName = device.displayName;
    entry.family = device.family;
    m_entries.set(std::move(entries));
    save();
    // Restarts the throttle, so activity right after this save does not write again.
    m_lastPersistedAt = m_clock.wallTime();
}

void RemoteSessionLogStore::endSession(const protocol::Uuid &sessionID) {
    const auto found = find(sessionID);
    // A repeated end changes nothing and writes nothing.
    if (found == m_entries.value().end() || found->endedAt) return;
    const auto index = static_cast<std::size_t>(found - m_entries.value().begin());
    auto entries = m_entries.value();
    entries[index].endedAt = entries[index].lastActivityAt;  // not the time of the end call
    m_entries.set(std::move(entries));
    save();
    m_lastPersistedAt = m_clock.wallTime();
}

double RemoteSessionLogStore::totalDuration() const {
    double total = 0;
    for (const auto &entry : m_entries.value()) total += entry.duration();
    return total;
}

std::vector<RemoteDeviceLogSummary> RemoteSessionLogStore::deviceSummaries() const {
    struct Group {
        QString key;
        // Points into the published list, which stays unchanged while this method runs.
        const Entry *representative = nullptr;
        int count = 0;
        double duration = 0;
    };
    std::vector<Group> groups;  // in the order their first entry is listed
    std::map<QString, std::size_t> byKey;
    for (const auto &entry : m_entries.value()) {
        const QString key = groupKey(entry);
        // A new key gets the index its group is about to take. Indexes stay right when the vector
        // grows, where pointers to groups would not.
        auto [it, fresh] = byKey.try_emplace(key, groups.size());
        if (fresh) groups.push_back({key});
        auto &group = groups[it->second];
        ++group.count;
        group.duration += entry.duration();
        // The latest activity represents the group; on a tie the entry listed first.
        if (!group.representative || entry.lastActivityAt > group.representative->lastActivityAt) {
            group.representative = &entry;
        }
    }
    std::vector<RemoteDeviceLogSummary> summaries;
    for (const auto &group : groups) {
        summaries.push_back({group.key, group.representative->displayName, group.representative->family, group.count,
                             group.duration, group.representative->startedAt});
    }
    // Sorts by the start of the representative, not by its last activity: a controller connected
    // from 10:00 to 12:00 comes after one connected from 11:00 to 11:30.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const auto &a, const auto &b) { return a.lastConnectedAt > b.lastConnectedAt; });
    return summaries;
}

}  // namespace tolvan::hostsession
