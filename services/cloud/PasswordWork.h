#pragma once
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvan::cloud {

// Hashes and checks passwords (scrypt, PasswordHasher) on a few worker threads, so that the main
// loop goes on answering while they run, and hands each result back to the main thread as a
// queued call. At most `threads` run at once and at most `maxWaiting` are taken at all, of which
// one source (the client's address) holds at most `maxPerSource`, so that no client takes the
// others' share; beyond that a job is refused. Destroying it drops the results that have not been
// handed back yet. Main thread only.
class PasswordWork {
public:
    PasswordWork(int threads, int maxWaiting, int maxPerSource);
    ~PasswordWork();
    PasswordWork(const PasswordWork &) = delete;
    PasswordWork &operator=(const PasswordWork &) = delete;

    // `done` gets the stored form of the password's hash, or none when hashing failed. False,
    // and `done` is never called, when too many jobs are waiting, or too many of `source`'s.
    bool hash(const std::string &source, QString password, std::function<void(std::optional<QString>)> done);
    // `done` gets whether `password` matches the stored hash. False as for hash().
    bool verify(const std::string &source, QString password, QString storedHash, std::function<void(bool)> done);

    // Jobs taken and not yet handed back.
    int waiting() const { return m_waiting; }

private:
    bool submit(const std::string &source, std::function<std::function<void()>()> job);

    int m_maxWaiting;
    int m_maxPerSource;
    int m_waiting = 0;
    std::unordered_map<std::string, int> m_waitingBySource;  // only sources with jobs
    QObject m_context;  // receives the results on the main thread
    QThreadPool m_pool;
};

}  // namespace tolvan::cloud
