/*
 * Runs a room connection on an event thread of its own and offers it to the main thread as
 * coroutines and plain calls. Methods check what they can on the caller's thread, then queue the
 * work to RoomConnection with onEventThread(). Where an answer is needed, a OneShot carries it
 * back, and a clock timer or the stop token can end the wait first. Timers go the other way: the
 * connection asks through schedule(), the main thread starts them, and their callbacks are queued
 * back to the event thread.
 */
#include "room/WebSocketRoom.h"

#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "media/RoomLimits.h"
#include "room/RoomConnection.h"
#include "room/VideoTrackEncoder.h"

#include <QMetaObject>
#include <QUrl>

namespace tolvan::room {
namespace {

constexpr const char *kRoomPath = "/room";

// Cancels a clock timer when the scope ends, however it ends.
class TimerGuard {
public:
    // Taking the id as an argument lets the timer be started in the same expression that creates
    // its guard. The destructor cancels the id even if the timer has already fired.
    TimerGuard(async::Clock &clock, async::Clock::TimerId id) : m_clock(clock), m_id(id) {}
    ~TimerGuard() { m_clock.cancelTimer(m_id); }
    TimerGuard(const TimerGuard &) = delete;
    TimerGuard &operator=(const TimerGuard &) = delete;

private:
    async::Clock &m_clock;
    async::Clock::TimerId m_id;
};

}  // namespace

// publishData() checks against the room's public limit; this keeps that limit equal to the one of
// the protocol.
static_assert(Room::kMaxDataBytes == protocol::RoomLimits::maxDataBytes);

WebSocketRoom::WebSocketRoom(async::Clock &clock) : WebSocketRoom(clock, Options{}) {}

WebSocketRoom::WebSocketRoom(async::Clock &clock, Options options)
    : m_clock(clock), m_options(std::move(options)) {
    m_connection = new RoomConnection(
        *this, [this](std::chrono::milliseconds delay, std::function<void()> f) { schedule(delay, std::move(f)); },
        m_options.resumeWindow, m_options.extraCaCertificates);
    // The connection must belong to the event thread before calls are queued to it, because Qt
    // runs a queued call on the thread its receiver lives in.
    m_connection->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("room events"));
    m_thread.start();
}

WebSocketRoom::~WebSocketRoom() {
    // The timer callbacks hold a pointer to this room, so they must not fire once it is gone.
    for (const auto id : m_timers) m_clock.cancelTimer(id);
    {
        const std::lock_guard lock(m_tracksMutex);
        for (const auto &weak : m_encoders) {
            // A track may outlive the room. Unbinding stops its encoder from calling a sink of the
            // connection that is deleted below, and waits for a call in progress.
            if (const auto encoder = weak.lock()) encoder->unbind();
        }
    }
    RoomConnection *connection = m_connection;
    // Blocks until the delegate is cleared and the room is left, and calls queued earlier run
    // before it. The destructor must not run on the event thread, which would then wait for
    // itself.
    QMetaObject::invokeMethod(
        connection,
        [connection] {
            connection->setDelegate(nullptr);
            connection->leave();  // its socket goes with the thread's last deferred deletions
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete connection;  // its thread has ended
}

template <class F>
void WebSocketRoom::onEventThread(F &&f) {
    QMetaObject::invokeMethod(m_connection, std::forward<F>(f), Qt::QueuedConnection);
}

void WebSocketRoom::schedule(std::chrono::milliseconds delay, std::function<void()> f) {
    // Any thread: the clock's timers are started on the main thread.
    QMetaObject::invokeMethod(
        &m_mainThread,
        [this, delay, f = std::move(f)]() mutable {
            // The callback needs its own timer id to remove it from m_timers, but the id is known
            // only when startTimer() returns. Both share this cell, which is filled in afterwards.
            auto id = std::make_shared<async::Clock::TimerId>(0);
            *id = m_clock.startTimer(delay, [this, id, f = std::move(f)]() mutable {
                m_timers.erase(*id);
                // The function belongs to the connection, so it runs on the event thread and not
                // here on the main thread.
                onEventThread(std::move(f));
            });
            m_timers.insert(*id);
        },
        Qt::QueuedConnection);
}

// Passed on directly, not queued, so the connection receives this call on the caller's thread, and
// in the destructor on the event thread.
void WebSocketRoom::setDelegate(RoomDelegate *delegate) { m_connection->setDelegate(delegate); }

std::optional<QUrl> WebSocketRoom::endpointFor(const QString &text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")) return std::nullopt;
    // Only an empty path or "/" is replaced: "/" becomes "/room", while "/other" is kept as it is.
    // A query in the URL is kept too.
    if (url.path().isEmpty() || url.path() == QLatin1String("/")) url.setPath(QString::fromLatin1(kRoomPath));
    return url;
}

QCoro::Task<> WebSocketRoom::connect(std::stop_token stop, QString url, QString token) {
    const auto endpoint = endpointFor(url);
    if (!endpoint) throw RoomError(RoomError::Case::invalidUrl);
    // Checked after the address, so an invalid URL does not use up the single join. A join that
    // fails later does, and another attempt needs a new room object.
    if (m_connectCalled) throw RoomError(RoomError::Case::notConnected, "a room object joins once");
    m_connectCalled = true;
    // The copies of this one-shot in the queued call and in the timer share one outcome: the
    // connection's answer or the time-out ends the wait below.
    async::OneShot<bool> joined;
    onEventThread([connection = m_connection, endpoint = *endpoint, token, joined] {
        connection->open(endpoint, token, joined);
    });
    std::exception_ptr failure;
    {
        // The guard's scope ends before the clean-up, so the timer is cancelled on success,
        // failure and stop alike.
        const TimerGuard timeout(m_clock, m_clock.startTimer(m_options.joinTimeout, [joined] {
            joined.fail(std::make_exception_ptr(RoomError(RoomError::Case::timedOut)));
        }));
        try {
            co_await joined.wait(stop);
        } catch (const RoomError &) {
            failure = std::current_exception();
        } catch (const async::Cancelled &) {
            failure = std::current_exception();
        }
    }
    if (!failure) co_return;
    // Not joined: nothing of this attempt may live on.
    onEventThread([connection = m_connection] { connection->leave(); });
    std::rethrow_exception(failure);
}

QCoro::Task<> WebSocketRoom::disconnect() {
    async::OneShot<bool> left;
    onEventThread([connection = m_connection, left] {
        connection->leave();
        left.complete(true);
    });
    // Resumes once leave() has run on the event thread. The empty stop token means that this wait
    // cannot be cancelled.
    co_await left.wait({});
}

std::optional<RoomParticipant> WebSocketRoom::localParticipant() const {
    // A room that is reconnecting still counts as joined here, so the local participant does not
    // vanish during a short drop.
    if (m_connection->state() != RoomConnection::State::connected &&
        m_connection->state() != RoomConnection::State::reconnecting) {
        return std::nullopt;
    }
    return m_connection->localParticipant();
}

std::vector<RoomParticipant> WebSocketRoom::remoteParticipants() const { return m_connection->remoteParticipants(); }

void WebSocketRoom::publishData(const QByteArray &data, const std::string &topic, DataReliability reliability,
                                const std::vector<std::string> &destinations) {
    const auto state = m_connection->state();
    // Reliable data is accepted while reconnecting and handed to the connection; lossy data is
    // refused in that state, as it is when not joined.
    const bool held = state == RoomConnection::State::reconnecting && reliability == DataReliability::Reliable;
    if (state != RoomConnection::State::connected && !held) throw RoomError(RoomError::Case::notConnected);
    if (!m_connection->permissions().canPublishData) throw RoomError(RoomError::Case::notPermitted);
    // Exactly kMaxDataBytes still passes; one byte more is refused.
    if (static_cast<std::size_t>(data.size()) > kMaxDataBytes) throw RoomError(RoomError::Case::tooLarge);
    if (topic.size() > protocol::RoomLimits::maxTopicLength || destinations.size() > protocol::RoomLimits::maxDestinations) {
        throw RoomError(RoomError::Case::tooLarge, "the topic or the destination list is too long");
    }
    // The arguments are copied into the queued call, so the caller may reuse them at once. A
    // return means that the checks passed, not that the data was sent.
    onEventThread([connection = m_connection, data, topic, reliable = reliability == DataReliability::Reliable,
                   destinations] { connection->sendData(data, topic, reliable, destinations); });
}

std::shared_ptr<LocalVideoTrack> WebSocketRoom::createVideoTrack(std::string name, TrackSource source,
                                                                 VideoCaptureOptions options) {
    // Encodes with the room's encoder settings; the capture options go only to the track. Invalid
    // settings throw here, before anything is registered.
    auto encoder = std::make_shared<VideoTrackEncoder>(this, m_options.encoder);
    {
        const std::lock_guard lock(m_tracksMutex);
        // The track owns its encoder and the room keeps only a weak reference. Entries of
        // destroyed tracks are dropped here, so the list does not grow with each track ever made.
        std::erase_if(m_encoders, [](const auto &weak) { return weak.expired(); });
        m_encoders.push_back(encoder);
    }
    return std::make_shared<LocalVideoTrack>(std::move(name), source, options, std::move(encoder));
}

std::shared_ptr<VideoTrackEncoder> WebSocketRoom::encoderOf(const LocalVideoTrack &track) const {
    const std::lock_guard lock(m_tracksMutex);
    for (const auto &weak : m_encoders) {
        auto encoder = weak.lock();
        // Identity is decided by comparing pointers, so a track from another room finds no match.
        // The shared pointer returned keeps the encoder alive while it is being published.
        if (encoder && encoder.get() == track.capturer()) return encoder;
    }
    return nullptr;
}

QCoro::Task<LocalTrackPublication> WebSocketRoom::publishTrack(std::stop_token stop,
                                                               std::shared_ptr<LocalVideoTrack> track) {
    if (!track) throw RoomError(RoomError::Case::protocolError, "no track");
    auto encoder = encoderOf(*track);
    if (!encoder) throw RoomError(RoomError::Case::protocolError, "a track that another room made");
    if (m_connection->state() != RoomConnection::State::connected) throw RoomError(RoomError::Case::notConnected);
    if (!m_connection->permissions().canPublish) throw RoomError(RoomError::Case::notPermitted);
    // The id is made on this side, so the request can be named before the server has given the
    // track a sid. The first one is "c1", the next "c2".
    const std::string cid = "c" + std::to_string(m_nextCid++);
    async::OneShot<LocalTrackPublication> published;
    onEventThread([connection = m_connection, cid, track, encoder, published] {
        connection->publish(cid, track, encoder, published);
    });
    std::exception_ptr failure;
    std::optional<LocalTrackPublication> publication;
    {
        const TimerGuard timeout(m_clock, m_clock.startTimer(m_options.publishTimeout, [published] {
            published.fail(std::make_exception_ptr(RoomError(RoomError::Case::timedOut)));
        }));
        try {
            publication = co_await published.wait(stop);
        } catch (const RoomError &) {
            failure = std::current_exception();
        } catch (const async::Cancelled &) {
            failure = std::current_exception();
        }
    }
    if (!failure) co_return *publication;
    // The request may still be pending after a time-out or a stop, so the connection is told to
    // drop it by its cid, the only name known at this point.
    onEventThread([connection = m_connection, cid] { connection->forgetPublish(cid); });
    std::rethrow_exception(failure);
}

QCoro::Task<> WebSocketRoom::unpublishTrack(LocalTrackPublication publication) {
    // Finishes as soon as the request is queued and does not wait for the event thread.
    onEventThread([connection = m_connection, sid = publication.sid] { connection->unpublish(sid); });
    co_return;
}

}  // namespace tolvan::room
