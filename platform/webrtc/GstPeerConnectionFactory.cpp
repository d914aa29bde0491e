#include "webrtc/GstPeerConnectionFactory.h"

#include "async/OneShot.h"
#include "webrtc/GstVideoTracks.h"
#include "webrtc/SessionDescriptionLines.h"
#include "webrtc/WebRtcError.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

namespace tolvan::webrtc {

namespace {

// Hands events from GStreamer's threads to one main-thread object as queued calls. Once
// detached, nothing more is posted; calls already posted die with their object.
template <class Target>
class MainThreadPost {
public:
    explicit MainThreadPost(Target *target) : m_target(target) {}

    // Runs `call(target)` on the main thread.
    template <class Call>
    void post(Call call) {
        const std::lock_guard lock(m_mutex);
        if (!m_target) return;
        QMetaObject::invokeMethod(
            m_target, [target = m_target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
    }
    void detach() {
        const std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    Target *m_target;
};

// Signal handlers get their own reference to the post, released when they are disconnected.
template <class Target, class Handler>
gulong connectPosting(gpointer instance, const char *signal, Handler handler,
                      const std::shared_ptr<MainThreadPost<Target>> &post) {
    using Ref = std::shared_ptr<MainThreadPost<Target>>;
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Ref(post),
                                 [](gpointer data, GClosure *) { delete static_cast<Ref *>(data); }, GConnectFlags{});
}

template <class Target>
MainThreadPost<Target> &postOf(gpointer data) {
    return **static_cast<std::shared_ptr<MainThreadPost<Target>> *>(data);
}

std::string errorText(const GstStructure *reply, const char *fallback) {
    if (reply && gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        if (error) {
            std::string text = error->message ? error->message : fallback;
            g_error_free(error);
            return text;
        }
    }
    return fallback;
}

// A promise whose reply settles `shot` through `read`, on webrtcbin's thread.
template <class T, class Read>
GstPromise *promiseFor(async::OneShot<T> shot, Read read) {
    struct Pending {
        async::OneShot<T> shot;
        Read read;
    };
    return gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto &pending = *static_cast<Pending *>(data);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                pending.shot.fail(std::make_exception_ptr(WebRtcError("The WebRTC operation was interrupted")));
                return;
            }
            try {
                pending.shot.complete(pending.read(gst_promise_get_reply(promise)));
            } catch (...) {
                pending.shot.fail(std::current_exception());
            }
        },
        new Pending{std::move(shot), std::move(read)}, [](gpointer data) { delete static_cast<Pending *>(data); });
}

DataChannel::ReadyState readyStateOf(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannel::ReadyState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannel::ReadyState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannel::ReadyState::closed;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: break;
    }
    return DataChannel::ReadyState::connecting;
}

IceConnectionState iceStateOf(GstWebRTCICEConnectionState state) {
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::fresh;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::closed;
    }
    return IceConnectionState::fresh;
}

GstWebRTCRTPTransceiverDirection directionOf(TransceiverDirection direction) {
    switch (direction) {
    case TransceiverDirection::sendReceive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::sendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::receiveOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::inactive: break;
    }
    return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

// "stun:host:port" as webrtcbin takes it, "stun://host:port"; none for any other URL.
std::optional<std::string> webrtcbinStunUrl(const std::string &url) {
    constexpr std::string_view kScheme = "stun:";
    if (!url.starts_with(kScheme) || url.size() == kScheme.size()) return std::nullopt;
    std::string rest = url.substr(kScheme.size());
    if (rest.starts_with("//")) rest.erase(0, 2);
    return "stun://" + rest;
}

class GstDataChannel : public QObject, public DataChannel {
public:
    // Takes a reference to `channel`. Made on any thread; lives on the main thread.
    explicit GstDataChannel(GstWebRTCDataChannel *channel)
        : m_channel(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))),
          m_post(std::make_shared<Post>(this)),
          m_arrivals(std::make_shared<Arrivals>(m_post)) {
        QThread *main = QCoreApplication::instance()->thread();
        if (thread() != main) moveToThread(main);
        using Ref = std::shared_ptr<Arrivals>;
        const auto release = [](gpointer data, GClosure *) { delete static_cast<Ref *>(data); };
        m_handlers.push_back(g_signal_connect_data(
            m_channel, "on-message-data",
            G_CALLBACK(+[](GstWebRTCDataChannel *, GBytes *bytes, gpointer data) {
                gsize size = 0;
                const auto *begin = bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &size)) : nullptr;
                (*static_cast<Ref *>(data))->arrived(QByteArray(begin, static_cast<qsizetype>(size)));
            }),
            new Ref(m_arrivals), release, GConnectFlags{}));
        m_handlers.push_back(g_signal_connect_data(
            m_channel, "on-message-string",
            G_CALLBACK(+[](GstWebRTCDataChannel *, gchar *text, gpointer data) {
                (*static_cast<Ref *>(data))->arrived(QByteArray(text ? text : ""));
            }),
            new Ref(m_arrivals), release, GConnectFlags{}));
        m_handlers.push_back(connectPosting(
            m_channel, "on-buffered-amount-low",
            +[](GstWebRTCDataChannel *, gpointer data) {
                postOf<GstDataChannel>(data).post([](GstDataChannel &self) {
                    if (self.m_delegate) self.m_delegate->dataChannelBufferedAmountLow(self);
                });
            },
            m_post));
        m_handlers.push_back(connectPosting(
            m_channel, "notify::ready-state",
            +[](GObject *, GParamSpec *, gpointer data) {
                postOf<GstDataChannel>(data).post([](GstDataChannel &self) {
                    if (self.m_delegate) self.m_delegate->dataChannelStateChanged(self);
                });
            },
            m_post));
    }

    ~GstDataChannel() override {
        m_post->detach();
        for (const gulong handler : m_handlers) g_signal_handler_disconnect(m_channel, handler);
        gst_object_unref(m_channel);
    }

    std::string label() const override {
        gchar *label = nullptr;
        g_object_get(m_channel, "label", &label, nullptr);
        std::string text = label ? label : "";
        g_free(label);
        return text;
    }

    ReadyState readyState() const override {
        if (m_overflowed) return ReadyState::closed;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(m_channel, "ready-state", &state, nullptr);
        return readyStateOf(state);
    }

    std::uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(m_channel, "buffered-amount", &amount, nullptr);
        return amount;
    }

    void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
        g_object_set(m_channel, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
    }

    bool send(const QByteArray &message) override {
        if (readyState() != ReadyState::open) return false;
        GBytes *bytes = g_bytes_new(message.constData(), static_cast<gsize>(message.size()));
        GError *error = nullptr;
        const bool sent = gst_webrtc_data_channel_send_data_full(m_channel, bytes, &error);
        g_bytes_unref(bytes);
        if (error) g_error_free(error);
        return sent;
    }

    void close() override { gst_webrtc_data_channel_close(m_channel); }

    void setDelegate(DataChannelDelegate *delegate) override {
        m_delegate = delegate;
        if (delegate && !m_unheard.empty()) {
            m_post->post([](GstDataChannel &self) { self.deliverUnheard(); });
        }
    }

private:
    using Post = MainThreadPost<GstDataChannel>;

    // The peer's messages from their arrival on GStreamer's thread until a delegate takes them
    // on the main thread, counted against the channel's bounds.
    struct Arrivals {
        explicit Arrivals(std::shared_ptr<Post> post) : post(std::move(post)) {}

        // On GStreamer's thread.
        void arrived(QByteArray message) {
            const auto size = static_cast<std::size_t>(message.size());
            {
                const std::lock_guard lock(mutex);
                if (overflowed) return;
                if (messages + 1 > kMaxWaitingMessages || bytes + size > kMaxWaitingBytes) {
                    overflowed = true;
                    post->post([](GstDataChannel &self) { self.overflow(); });
                    return;
                }
                ++messages;
                bytes += size;
            }
            post->post([message = std::move(message)](GstDataChannel &self) { self.received(message); });
        }
        void taken(std::size_t size) {
            const std::lock_guard lock(mutex);
            --messages;
            bytes -= size;
        }

        const std::shared_ptr<Post> post;
        std::mutex mutex;  // guards all below
        std::size_t messages = 0;
        std::size_t bytes = 0;
        bool overflowed = false;
    };

    // Messages wait, in order, until a delegate is there to take them.
    void received(const QByteArray &message) {
        if (m_overflowed) return;
        m_unheard.push_back(message);
        deliverUnheard();
    }

    void deliverUnheard() {
        const QPointer<GstDataChannel> alive(this);
        while (alive && m_delegate && !m_unheard.empty() && !m_overflowed) {
            const QByteArray message = std::move(m_unheard.front());
            m_unheard.pop_front();
            m_arrivals->taken(static_cast<std::size_t>(message.size()));
            m_delegate->dataChannelReceived(*this, message);
        }
    }

    // The peer sent more than may wait: the channel is closed, what waits is dropped.
    void overflow() {
        m_overflowed = true;
        m_unheard.clear();
        gst_webrtc_data_channel_close(m_channel);
        if (m_delegate) m_delegate->dataChannelStateChanged(*this);
    }

    GstWebRTCDataChannel *m_channel;
    std::shared_ptr<Post> m_post;
    std::shared_ptr<Arrivals> m_arrivals;
    bool m_overflowed = false;
    std::vector<gulong> m_handlers;
    DataChannelDelegate *m_delegate = nullptr;
    std::deque<QByteArray> m_unheard;
};

class GstPeer : public QObject, public PeerConnection {
public:
    // Takes the pipeline; `webrtc` is its webrtcbin.
    GstPeer(GstElement *pipeline, GstElement *webrtc, PeerConnectionDelegate &delegate)
        : m_pipeline(pipeline), m_webrtc(webrtc), m_delegate(delegate), m_post(std::make_shared<Post>(this)) {
        m_handlers.push_back(connectPosting(
            m_webrtc, "on-ice-candidate",
            +[](GstElement *, guint line, gchar *candidate, gpointer data) {
                if (!candidate || !*candidate || line > static_cast<guint>(std::numeric_limits<int>::max())) return;
                postOf<GstPeer>(data).post([line, text = std::string(candidate)](GstPeer &self) {
                    self.generated(static_cast<int>(line), text);
                });
            },
            m_post));
        m_handlers.push_back(connectPosting(
            m_webrtc, "notify::ice-connection-state",
            +[](GObject *webrtc, GParamSpec *, gpointer data) {
                GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
                g_object_get(webrtc, "ice-connection-state", &state, nullptr);
                postOf<GstPeer>(data).post([state = iceStateOf(state)](GstPeer &self) {
                    if (!self.m_closed) self.m_delegate.peerConnectionIceStateChanged(self, state);
                });
            },
            m_post));
        m_handlers.push_back(connectPosting(
            m_webrtc, "on-data-channel",
            +[](GstElement *, GstWebRTCDataChannel *channel, gpointer data) {
                // The wrapper listens from now on, so that no early message is lost.
                auto handoff = std::make_shared<Handoff>(new GstDataChannel(channel));
                postOf<GstPeer>(data).post([handoff](GstPeer &self) {
                    std::unique_ptr<DataChannel> taken(std::exchange(handoff->channel, nullptr));
                    if (!self.m_closed) self.m_delegate.peerConnectionOpenedDataChannel(self, std::move(taken));
                });
            },
            m_post));
        m_handlers.push_back(g_signal_connect_data(
            m_webrtc, "pad-added",
            G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer data) {
                auto &reception = **static_cast<std::shared_ptr<Reception> *>(data);
                if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) reception.added(pad);
            }),
            new std::shared_ptr<Reception>(m_reception),
            [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Reception> *>(data); },
            GConnectFlags{}));
    }

    ~GstPeer() override { close(); }

    QCoro::Task<SessionDescription> createOffer(std::stop_token stop) override {
        return create("create-offer", SessionDescription::Type::offer, std::move(stop));
    }
    QCoro::Task<SessionDescription> createAnswer(std::stop_token stop) override {
        return create("create-answer", SessionDescription::Type::answer, std::move(stop));
    }

    QCoro::Task<void> setLocalDescription(SessionDescription description, std::stop_token stop) override {
        // Candidates take their mids from it; they may come before the promise is answered.
        if (!m_closed) m_localSdp = description.sdp;
        return setDescription("set-local-description", std::move(description), std::move(stop));
    }
    QCoro::Task<void> setRemoteDescription(SessionDescription description, std::stop_token stop) override {
        if (!m_closed) {
            m_remoteSdp = description.sdp;
            const std::lock_guard lock(m_reception->mutex);
            m_reception->remoteSdp = description.sdp;
        }
        // Nothing of this peer is touched after the wait, which may end once it is gone: the
        // reception outlives it and knows whether it closed.
        const auto reception = m_reception;
        co_await setDescription("set-remote-description", std::move(description), std::move(stop));
        reception->announce();
    }

    bool hasRemoteDescription() const override {
        if (m_closed) return false;
        GstWebRTCSessionDescription *remote = nullptr;
        g_object_get(m_webrtc, "remote-description", &remote, nullptr);
        if (!remote) return false;
        gst_webrtc_session_description_free(remote);
        return true;
    }

    bool addIceCandidate(const IceCandidate &candidate) override {
        if (m_closed || candidate.sdp.empty() || candidate.lineIndex < 0) return false;
        if (hasRemoteDescription() && candidate.lineIndex >= mediaLineCount(m_remoteSdp)) return false;
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", static_cast<guint>(candidate.lineIndex),
                              candidate.sdp.c_str());
        return true;
    }

    bool addVideoTransceiver(TransceiverDirection direction) override {
        if (m_closed) return false;
        GstCaps *caps = gst_caps_from_string(kH264RtpCaps);
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_signal_emit_by_name(m_webrtc, "add-transceiver", directionOf(direction), caps, &transceiver);
        gst_caps_unref(caps);
        if (!transceiver) return false;
        gst_object_unref(transceiver);
        return true;
    }

    std::shared_ptr<VideoTrackSender> addVideoTrack(const std::string &name) override {
        if (m_closed) return nullptr;
        auto sender = GstVideoSender::add(m_pipeline, m_webrtc, name);
        if (sender) m_senders.push_back(sender);
        return sender;
    }

    std::shared_ptr<room::RemoteVideoTrack> remoteVideoTrack() const override {
        if (m_closed) return nullptr;
        const std::lock_guard lock(m_reception->mutex);
        return m_reception->track;
    }

    std::unique_ptr<DataChannel> createDataChannel(const std::string &label,
                                                   const DataChannelConfiguration &configuration) override {
        if (m_closed) return nullptr;
        GstStructure *options =
            gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, configuration.ordered ? TRUE : FALSE, nullptr);
        GstWebRTCDataChannel *channel = nullptr;
        g_signal_emit_by_name(m_webrtc, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) return nullptr;
        auto wrapper = std::make_unique<GstDataChannel>(channel);
        gst_object_unref(channel);
        return wrapper;
    }

    IceConnectionState iceConnectionState() const override {
        if (m_closed) return IceConnectionState::closed;
        GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
        g_object_get(m_webrtc, "ice-connection-state", &state, nullptr);
        return iceStateOf(state);
    }

    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_post->detach();
        for (const gulong handler : m_handlers) g_signal_handler_disconnect(m_webrtc, handler);
        for (const auto &sender : m_senders) sender->close();
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        // The streaming threads have ended: nothing attaches a receiver any more.
        std::unique_ptr<GstVideoReceiver> receiver;
        {
            const std::lock_guard lock(m_reception->mutex);
            receiver = std::move(m_reception->receiver);
            m_reception->closed = true;
        }
        receiver.reset();
        gst_object_unref(m_pipeline);
        m_webrtc = nullptr;
        for (const auto &abandon : m_abandon) abandon();
        m_abandon.clear();
    }

private:
    using Post = MainThreadPost<GstPeer>;

    // The peer's video, attached on webrtcbin's streaming thread.
    struct Reception {
        Reception(GstElement *pipeline, std::shared_ptr<Post> post) : pipeline(pipeline), post(std::move(post)) {}

        // The peer's description says that it sends video: its track is told at once, before any
        // picture can come, so that a renderer attached then sees the first one.
        void announce() {
            const std::lock_guard lock(mutex);
            const auto line = firstSentVideoLine(remoteSdp);
            if (closed || track || !line) return;
            std::string sid =
                mediaStreamNameOfLine(remoteSdp, *line).value_or(mediaStreamIdOfLine(remoteSdp, *line).value_or(""));
            track = std::make_shared<room::RemoteVideoTrack>(std::move(sid));
            tell(track);
        }
        void added(GstPad *pad) {
            const std::lock_guard lock(mutex);
            if (closed || receiver) return;  // one video track
            const bool told = track != nullptr;
            if (!told) track = std::make_shared<room::RemoteVideoTrack>(trackSid(pad));
            receiver = GstVideoReceiver::attach(pipeline, pad, track);
            if (!receiver && !told) track.reset();
            if (receiver && !told) tell(track);
        }
        void tell(std::shared_ptr<room::RemoteVideoTrack> told) {
            post->post([told = std::move(told)](GstPeer &self) {
                if (!self.m_closed) self.m_delegate.peerConnectionReceivedVideoTrack(self, told);
            });
        }
        // The name the peer gave its media line, else its mid.
        std::string trackSid(GstPad *pad) const {
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_object_get(pad, "transceiver", &transceiver, nullptr);
            if (!transceiver) return {};
            guint line = 0;
            gchar *mid = nullptr;
            g_object_get(transceiver, "mlineindex", &line, "mid", &mid, nullptr);
            gst_object_unref(transceiver);
            std::string sid = mid ? mid : "";
            g_free(mid);
            if (line <= static_cast<guint>(std::numeric_limits<int>::max())) {
                if (auto track = mediaStreamNameOfLine(remoteSdp, static_cast<int>(line))) sid = *track;
            }
            return sid;
        }

        std::mutex mutex;  // guards all below
        GstElement *pipeline;
        std::shared_ptr<Post> post;
        std::string remoteSdp;
        std::shared_ptr<room::RemoteVideoTrack> track;  // once told
        std::unique_ptr<GstVideoReceiver> receiver;
        bool closed = false;
    };

    // A remote channel on its way to the main thread; deleted there if nobody takes it.
    struct Handoff {
        explicit Handoff(GstDataChannel *made) : channel(made) {}
        ~Handoff() {
            if (channel) channel->deleteLater();
        }
        GstDataChannel *channel;
    };

    void generated(int line, const std::string &text) {
        if (m_closed) return;
        m_delegate.peerConnectionGeneratedCandidate(*this, {text, mediaStreamIdOfLine(m_localSdp, line), line});
    }

    // Fails `shot` when the connection closes before webrtcbin answers.
    template <class T>
    void abandonOnClose(const async::OneShot<T> &shot) {
        m_abandon.push_back([shot] { shot.fail(std::make_exception_ptr(WebRtcError("The peer connection closed"))); });
    }

    QCoro::Task<SessionDescription> create(const char *signal, SessionDescription::Type type, std::stop_token stop) {
        if (m_closed) throw WebRtcError("The peer connection closed");
        const char *field = type == SessionDescription::Type::offer ? "offer" : "answer";
        async::OneShot<SessionDescription> shot;
        abandonOnClose(shot);
        GstPromise *promise = promiseFor(shot, [type, field](const GstStructure *reply) {
            GstWebRTCSessionDescription *made = nullptr;
            if (reply && gst_structure_has_field(reply, field)) {
                gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
            }
            if (!made) throw WebRtcError(errorText(reply, "webrtcbin made no session description"));
            gchar *text = gst_sdp_message_as_text(made->sdp);
            SessionDescription description{type, text ? text : ""};
            g_free(text);
            gst_webrtc_session_description_free(made);
            return description;
        });
        g_signal_emit_by_name(m_webrtc, signal, nullptr, promise);
        gst_promise_unref(promise);
        co_return co_await shot.wait(stop);
    }

    QCoro::Task<void> setDescription(const char *signal, SessionDescription description, std::stop_token stop) {
        if (m_closed) throw WebRtcError("The peer connection closed");
        GstSDPMessage *sdp = nullptr;
        if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
            throw WebRtcError("The session description is not valid SDP");
        }
        GstWebRTCSessionDescription *native = gst_webrtc_session_description_new(
            description.type == SessionDescription::Type::offer ? GST_WEBRTC_SDP_TYPE_OFFER
                                                                : GST_WEBRTC_SDP_TYPE_ANSWER,
            sdp);
        async::OneShot<bool> shot;
        abandonOnClose(shot);
        GstPromise *promise = promiseFor(shot, [](const GstStructure *reply) {
            if (reply && gst_structure_has_field(reply, "error")) throw WebRtcError(errorText(reply, "refused"));
            return true;
        });
        g_signal_emit_by_name(m_webrtc, signal, native, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(native);
        co_await shot.wait(stop);
    }

    GstElement *m_pipeline;
    GstElement *m_webrtc;
    PeerConnectionDelegate &m_delegate;
    std::shared_ptr<Post> m_post;
    std::shared_ptr<Reception> m_reception = std::make_shared<Reception>(m_pipeline, m_post);
    std::vector<std::shared_ptr<GstVideoSender>> m_senders;
    std::vector<gulong> m_handlers;
    std::string m_localSdp;
    std::string m_remoteSdp;
    std::vector<std::function<void()>> m_abandon;
    bool m_closed = false;
};

}  // namespace

namespace {

// Whether GStreamer has webrtcbin, once it is initialised.
bool initialiseGStreamer() {
    gst_init(nullptr, nullptr);
    GstElementFactory *webrtcbin = gst_element_factory_find("webrtcbin");
    if (webrtcbin) gst_object_unref(webrtcbin);
    return webrtcbin != nullptr;
}

// GStreamer's initialisation, once per process on a thread of its own: without a plugin registry
// in the user's cache (a first start) it loads every plugin to write one, the best part of a
// second that the main thread must not wait for.
std::shared_future<bool> gstreamerInitialised() {
    static const std::shared_future<bool> initialised = std::async(std::launch::async, initialiseGStreamer).share();
    // Then the DTLS certificate that every connection of the process shares, which GStreamer makes
    // for the first connection: its new RSA key takes 0.1 to 0.6 s, which that connection's first
    // offer or answer would wait for. Nobody waits for this; a connection made meanwhile waits
    // inside GStreamer for the one key.
    static const std::future<void> certificate = std::async(std::launch::async, [] {
        if (!initialised.get()) return;
        if (GstElement *dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    });
    return initialised;
}

}  // namespace

GstPeerConnectionFactory::GstPeerConnectionFactory() : m_initialised(gstreamerInitialised()) {}

bool GstPeerConnectionFactory::isAvailable() const { return m_initialised.get(); }

std::unique_ptr<PeerConnection> GstPeerConnectionFactory::makePeerConnection(
    const PeerConnectionConfiguration &configuration, PeerConnectionDelegate &delegate) {
    if (!isAvailable()) return nullptr;
    // webrtcbin takes one STUN server and nothing else here.
    std::optional<std::string> stun;
    for (const auto &url : configuration.iceServerUrls) {
        auto converted = webrtcbinStunUrl(url);
        if (!converted || stun) return nullptr;
        stun = std::move(converted);
    }
    GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) return nullptr;
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 configuration.iceTransportPolicy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                               : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    if (stun) g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        g_object_set(ice, "ice-tcp", configuration.tcpCandidatePolicy == TcpCandidatePolicy::enabled ? TRUE : FALSE,
                     nullptr);
        // Keepalives that need an answer, so that a peer that vanished fails the connection;
        // libnice's default keepalives are never answered and notice nothing.
        GObject *agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck")) {
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            }
            // No UPnP-IGD discovery: it multicasts SSDP to the local network while gathering.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
                g_object_set(agent, "upnp", FALSE, nullptr);
            }
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }
    GstElement *pipeline = gst_pipeline_new(nullptr);
    // A jitter buffer holds the stream's first packet for its whole latency (200 ms), in case an
    // earlier one comes late; a keyframe's packets come back to back, and two of them in a row
    // start the picture at once.
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer) {
                         GstElementFactory *factory = gst_element_get_factory(element);
                         if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtpjitterbuffer") return;
                         if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "faststart-min-packets")) {
                             g_object_set(element, "faststart-min-packets", 2u, nullptr);
                         }
                     }),
                     nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    auto peer = std::make_unique<GstPeer>(pipeline, webrtc, delegate);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return nullptr;
    return peer;
}

}  // namespace tolvan::webrtc
