#include "PasswordWork.h"

#include "PasswordHasher.h"

#include <QMetaObject>

#include <stdexcept>

namespace tolvan::cloud {

PasswordWork::PasswordWork(int threads, int maxWaiting, int maxPerSource)
    : m_maxWaiting(maxWaiting), m_maxPerSource(maxPerSource) {
    m_pool.setMaxThreadCount(threads);
}

PasswordWork::~PasswordWork() {
    // Jobs not started yet are dropped; the running ones finish, and what they post to the
    // context goes with it.
    m_pool.clear();
    m_pool.waitForDone();
}

// `job` runs on a worker and yields what is to run on the main thread.
bool PasswordWork::submit(const std::string &source, std::function<std::function<void()>()> job) {
    if (m_waiting >= m_maxWaiting) return false;
    auto &ofSource = m_waitingBySource[source];
    if (ofSource >= m_maxPerSource) return false;
    ++ofSource;
    ++m_waiting;
    QObject *context = &m_context;
    m_pool.start([this, context, source, job = std::move(job)]() mutable {
        auto deliver = job();
        QMetaObject::invokeMethod(
            context,
            [this, source = std::move(source), deliver = std::move(deliver)] {
                --m_waiting;
                if (const auto it = m_waitingBySource.find(source); it != m_waitingBySource.end() && --it->second <= 0)
                    m_waitingBySource.erase(it);
                deliver();
            },
            Qt::QueuedConnection);
    });
    return true;
}

bool PasswordWork::hash(const std::string &source, QString password, std::function<void(std::optional<QString>)> done) {
    // `done` is moved, never copied, on the worker: it holds the main thread's things.
    return submit(source, [password = std::move(password), done = std::move(done)]() mutable -> std::function<void()> {
        std::optional<QString> hashed;
        try {
            hashed = hashPassword(password);
        } catch (const std::runtime_error &) {
        }
        return [done = std::move(done), hashed] { done(hashed); };
    });
}

bool PasswordWork::verify(const std::string &source, QString password, QString storedHash,
                          std::function<void(bool)> done) {
    return submit(source, [password = std::move(password), storedHash = std::move(storedHash),
                   done = std::move(done)]() mutable -> std::function<void()> {
        const bool matches = verifyPassword(password, storedHash);
        return [done = std::move(done), matches] { done(matches); };
    });
}

}  // namespace tolvan::cloud
