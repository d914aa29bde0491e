#include "PasswordWork.h"

#include "PasswordHasher.h"

#include <QMetaObject>

#include <algorithm>
#include <stdexcept>

namespace tolvan::cloud {

PasswordWork::PasswordWork(int threads, int maxWaiting, int maxPerSource)
    : m_threads(threads), m_maxWaiting(maxWaiting), m_maxPerSource(maxPerSource) {
    m_pool.setMaxThreadCount(threads);
}

PasswordWork::~PasswordWork() {
    // The running jobs finish, and what they post to the context goes with it.
    m_pool.waitForDone();
}

void PasswordWork::submit(const std::string &source, Job job) {
    auto &mine = m_sources[source];  // made before any iterator is taken below
    const auto refuse = [&] {
        if (mine.taken == 0) m_sources.erase(source);
        job.refused();
    };
    if (mine.taken >= m_maxPerSource) return refuse();
    if (m_waiting >= m_maxWaiting) {
        // The source that holds most gives up its newest job not yet started, if it holds more.
        auto most = m_sources.end();
        for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
            if (!it->second.queued.empty() && (most == m_sources.end() || it->second.taken > most->second.taken))
                most = it;
        }
        if (most == m_sources.end() || most->second.taken <= mine.taken + 1) return refuse();
        auto dropped = std::move(most->second.queued.back());
        most->second.queued.pop_back();
        --most->second.taken;
        --m_waiting;
        if (most->second.queued.empty()) std::erase(m_turns, most->first);
        dropped.refused();
    }
    if (mine.queued.empty()) m_turns.push_back(source);
    mine.queued.push_back(std::move(job));
    ++mine.taken;
    ++m_waiting;
    startNext();
}

void PasswordWork::startNext() {
    while (m_running < m_threads && !m_turns.empty()) {
        const auto source = std::move(m_turns.front());
        m_turns.pop_front();
        auto &of = m_sources[source];
        auto work = std::move(of.queued.front().work);
        of.queued.pop_front();
        if (!of.queued.empty()) m_turns.push_back(source);
        ++m_running;
        QObject *context = &m_context;
        m_pool.start([this, context, source, work = std::move(work)]() mutable {
            auto deliver = work();
            QMetaObject::invokeMethod(
                context,
                [this, source = std::move(source), deliver = std::move(deliver)] {
                    --m_running;
                    --m_waiting;
                    if (const auto it = m_sources.find(source); it != m_sources.end() && --it->second.taken <= 0)
                        m_sources.erase(it);
                    deliver();
                    startNext();
                },
                Qt::QueuedConnection);
        });
    }
}

void PasswordWork::hash(const std::string &source, QString password, std::function<void(std::optional<QString>)> done,
                        std::function<void()> refused) {
    // `done` is moved, never copied, on the worker: it holds the main thread's things.
    submit(source, {[password = std::move(password), done = std::move(done)]() mutable -> std::function<void()> {
                        std::optional<QString> hashed;
                        try {
                            hashed = hashPassword(password);
                        } catch (const std::runtime_error &) {
                        }
                        return [done = std::move(done), hashed] { done(hashed); };
                    },
                    std::move(refused)});
}

void PasswordWork::verify(const std::string &source, QString password, QString storedHash,
                          std::function<void(bool)> done, std::function<void()> refused) {
    submit(source, {[password = std::move(password), storedHash = std::move(storedHash),
                     done = std::move(done)]() mutable -> std::function<void()> {
                        const bool matches = verifyPassword(password, storedHash);
                        return [done = std::move(done), matches] { done(matches); };
                    },
                    std::move(refused)});
}

}  // namespace tolvan::cloud
