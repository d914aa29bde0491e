#pragma once
#include "async/Observable.h"
#include "hostsession/RemoteDeviceLogSummary.h"
#include "hostsession/RemoteSessionLog.h"
#include "hostsession/RemoteSessionLogEntry.h"

#include <QString>
#include <QThreadPool>

#include <chrono>
#include <optional>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostsession {

// The local log of the remote sessions this host served, newest first, kept in one JSON file:
// a pretty-printed array of entries with sorted keys, written whole and atomically. Accepted
// screen receipts record activity (saved at most every 5 s of activity time); a profile update
// and a session's end save at once. The file is read once, when the store is made: entries left
// open by an earlier run are closed at their last activity. An unreadable file is renamed to a
// backup beside it ("<file>.unreadable-<UTC time>") before a new log replaces it. Saves run on a
// thread of their own, in order. Nothing is uploaded or trimmed. Main thread only.
class RemoteSessionLogStore final : public hostsession::RemoteSessionLog {
public:
    using Entry = RemoteSessionLogEntry;
    using Date = Entry::Date;
    static constexpr std::chrono::seconds kSaveInterval{5};

    // "remote-session-log-v1.json" in the folder "com.dovrel.vimbrel" of the user's application
    // data directory (XDG_DATA_HOME).
    static QString defaultFilePath(const QString &applicationDataDirectory);

    // Loads the log from `filePath`; never fails. `clock` must outlive the store.
    RemoteSessionLogStore(QString filePath, async::Clock &clock);
    // Waits for the saves still under way.
    ~RemoteSessionLogStore() override;
    RemoteSessionLogStore(const RemoteSessionLogStore &) = delete;
    RemoteSessionLogStore &operator=(const RemoteSessionLogStore &) = delete;

    const async::ChangeSignal &changed() const { return m_changed; }
    const async::Published<std::vector<Entry>> &entries() const { return m_entries; }
    const QString &filePath() const { return m_filePath; }
    // When a throttled or immediate save was last attempted; none before the first.
    std::optional<Date> lastPersistedAt() const { return m_lastPersistedAt; }

    void recordActivity(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device, Date at) override;
    void updateDevice(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device) override;
    void endSession(const protocol::Uuid &sessionID) override;

    // The summed duration of every entry, in seconds.
    double totalDuration() const;
    // One summary per controller: entries with a device id by that id, others by family and
    // name (letter case and accents aside); the most recently connected first.
    std::vector<RemoteDeviceLogSummary> deviceSummaries() const;

    // Waits until every save asked for so far has been written or has failed.
    void waitForSaves();

private:
    std::vector<Entry> load();
    void save();
    void saveIfDue(Date at);
    std::vector<Entry>::const_iterator find(const protocol::Uuid &sessionID) const;

    async::Clock &m_clock;
    const QString m_filePath;
    async::ChangeSignal m_changed;
    async::Published<std::vector<Entry>> m_entries{{}, m_changed};
    std::optional<Date> m_lastPersistedAt;
    bool m_fileProtected = false;  // an unreadable file could not be kept aside: it is not replaced
    QThreadPool m_saves;           // one thread, in order
};

}  // namespace tolvan::hostsession
