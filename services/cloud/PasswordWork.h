#pragma once
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvan::cloud {

// Hashes and checks passwords (scrypt, PasswordHasher) on a few worker threads, so that the main
// loop goes on answering while they run, and hands each result back to the main thread as a
// queued call. At most `threads` run at once and at most `maxWaiting` are taken at all, of which
// one source (the client's address) holds at most `maxPerSource`. No source keeps the others
// out or waiting: the sources take turns, a job of each in turn, and when `maxWaiting` are taken
// a job of a source that holds fewer than another takes the place of that source's newest one
// not yet started. A job not taken, or dropped so, gets `refused` instead of its result, now or
// later. Destroying it drops the results that have not been handed back yet. Main thread only.
class PasswordWork {
public:
    PasswordWork(int threads, int maxWaiting, int maxPerSource);
    ~PasswordWork();
    PasswordWork(const PasswordWork &) = delete;
    PasswordWork &operator=(const PasswordWork &) = delete;

    // `done` gets the stored form of the password's hash, or none when hashing failed.
    void hash(const std::string &source, QString password, std::function<void(std::optional<QString>)> done,
              std::function<void()> refused);
    // `done` gets whether `password` matches the stored hash.
    void verify(const std::string &source, QString password, QString storedHash, std::function<void(bool)> done,
                std::function<void()> refused);

    // Jobs taken and not yet handed back.
    int waiting() const { return m_waiting; }

private:
    // `work` runs on a worker and yields what is to run on the main thread.
    struct Job {
        std::function<std::function<void()>()> work;
        std::function<void()> refused;
    };
    struct Source {
        std::deque<Job> queued;  // not started yet
        int taken = 0;           // queued and running
    };
    void submit(const std::string &source, Job job);
    void startNext();

    int m_threads;
    int m_maxWaiting;
    int m_maxPerSource;
    int m_waiting = 0;
    int m_running = 0;
    std::unordered_map<std::string, Source> m_sources;  // only sources with jobs taken
    std::deque<std::string> m_turns;                    // sources with jobs queued, in turn
    QObject m_context;  // receives the results on the main thread
    QThreadPool m_pool;
};

}  // namespace tolvan::cloud
