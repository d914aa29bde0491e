#include "webrtc/GstVideoTracks.h"

#include "room/RemoteTrackDecoder.h"
#include "video/H264Decoder.h"
#include "video/I420Frame.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QByteArray>

#include <mutex>
#include <utility>

namespace tolvan::webrtc {

namespace {

constexpr guint kPayloadType = 96;
constexpr guint kMtu = 1200;  // room for the SRTP and TURN overhead within common paths
constexpr guint64 kQueuedFrames = 30;
constexpr std::uint64_t kFramesBetweenFirstAsks = 30;

GstElement *make(const char *factory) {
    return gst_element_factory_make(factory, nullptr);
}

bool hasProperty(gpointer object, const char *name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Adds `elements` to the bin and links them in order; false (and nothing added) when one is
// missing or they do not link.
bool addLinked(GstElement *pipeline, std::initializer_list<GstElement *> elements) {
    bool made = true;
    for (GstElement *element : elements) made = made && element;
    if (!made) {
        for (GstElement *element : elements) {
            if (element) gst_object_unref(gst_object_ref_sink(element));
        }
        return false;
    }
    for (GstElement *element : elements) gst_bin_add(GST_BIN(pipeline), element);
    GstElement *previous = nullptr;
    for (GstElement *element : elements) {
        if (previous && !gst_element_link(previous, element)) return false;
        previous = element;
    }
    return true;
}

void syncStates(std::initializer_list<GstElement *> elements) {
    for (GstElement *element : elements) gst_element_sync_state_with_parent(element);
}

}  // namespace

struct GstVideoSender::Shared {
    std::mutex mutex;
    KeyframeRequest onKeyframeRequest;
    bool closed = false;
};

GstVideoSender::GstVideoSender(std::string name, GstElement *source, std::shared_ptr<Shared> shared)
    : m_name(std::move(name)), m_source(GST_ELEMENT(gst_object_ref(source))), m_shared(std::move(shared)) {}

GstVideoSender::~GstVideoSender() {
    gst_object_unref(m_source);
}

std::shared_ptr<GstVideoSender> GstVideoSender::add(GstElement *pipeline, GstElement *webrtc, const std::string &name) {
    GstElement *source = make("appsrc");
    GstElement *payloader = make("rtph264pay");
    GstElement *filter = make("capsfilter");
    if (!addLinked(pipeline, {source, payloader, filter})) return nullptr;

    GstCaps *h264 = gst_caps_from_string(kH264SenderCaps);
    g_object_set(source, "caps", h264, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(h264);
    gst_app_src_set_max_buffers(GST_APP_SRC(source), kQueuedFrames);
    gst_app_src_set_leaky_type(GST_APP_SRC(source), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    // The encoder puts the parameter sets before every keyframe itself. The payloader must add
    // none: it would put them before each slice of a keyframe, and the receiver's depayloader
    // would then cut the picture into one access unit per slice. Each access unit leaves at once.
    g_object_set(payloader, "pt", kPayloadType, "mtu", kMtu, "config-interval", 0, nullptr);
    if (hasProperty(payloader, "aggregate-mode"))
        gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    // With one bundle for all media, webrtcbin routes a keyframe request to the track whose caps
    // name the request's SSRC: the track picks its own.
    GstCaps *rtp = gst_caps_from_string(kH264RtpCaps);
    gst_caps_set_simple(rtp, "ssrc", G_TYPE_UINT, g_random_int(), nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);

    GstPad *sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!sink) return nullptr;
    if (hasProperty(sink, "msid")) g_object_set(sink, "msid", name.c_str(), nullptr);
    GstPad *filtered = gst_element_get_static_pad(filter, "src");
    const bool linked = gst_pad_link(filtered, sink) == GST_PAD_LINK_OK;
    gst_object_unref(filtered);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (!linked || !transceiver) {
        if (transceiver) gst_object_unref(transceiver);
        return nullptr;
    }
    GstCaps *preferences = gst_caps_from_string(kH264RtpCaps);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 preferences, nullptr);
    gst_caps_unref(preferences);
    gst_object_unref(transceiver);

    // webrtcbin turns the receiver's PLI and FIR into force-key-unit events travelling upstream.
    auto shared = std::make_shared<Shared>();
    GstPad *out = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (event && gst_video_event_is_force_key_unit(event)) {
                auto &state = **static_cast<std::shared_ptr<Shared> *>(data);
                KeyframeRequest handler;
                {
                    const std::lock_guard lock(state.mutex);
                    if (!state.closed) handler = state.onKeyframeRequest;
                }
                if (handler) handler();
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Shared>(shared),
        [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    gst_object_unref(out);
    // Nothing here waits for a clock: the sender's pipeline runs without latency.
    gst_pipeline_set_latency(GST_PIPELINE(pipeline), 0);
    syncStates({source, payloader, filter});
    return std::shared_ptr<GstVideoSender>(new GstVideoSender(name, source, std::move(shared)));
}

bool GstVideoSender::send(const video::EncodedVideoFrame &frame) {
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->closed) return false;
    }
    if (frame.data.empty()) return true;
    GstBuffer *buffer = gst_buffer_new_memdup(frame.data.data(), frame.data.size());
    if (!frame.keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // Takes the buffer; a flushing source (the connection is closing) drops it.
    gst_app_src_push_buffer(GST_APP_SRC(m_source), buffer);
    return true;
}

void GstVideoSender::setKeyframeRequestHandler(KeyframeRequest handler) {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->onKeyframeRequest = std::move(handler);
}

void GstVideoSender::close() {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
    m_shared->onKeyframeRequest = nullptr;
}

struct GstVideoReceiver::Shared {
    std::mutex mutex;  // guards the three below
    std::unique_ptr<room::RemoteTrackDecoder> decoder;
    bool sawKeyframe = false;
    std::uint64_t framesSinceAsk = 0;
    GstElement *sink = nullptr;  // while the receiver lives

    void requestKeyframe() const {
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(pad);
    }
};

GstVideoReceiver::GstVideoReceiver(std::shared_ptr<room::RemoteVideoTrack> track, std::shared_ptr<Shared> shared)
    : m_track(std::move(track)), m_shared(std::move(shared)) {}

GstVideoReceiver::~GstVideoReceiver() {
    std::unique_ptr<room::RemoteTrackDecoder> decoder;
    {
        const std::lock_guard lock(m_shared->mutex);
        decoder = std::move(m_shared->decoder);
    }
    decoder.reset();  // joins the decoding thread, the last user of the sink
    gst_object_unref(m_shared->sink);
    m_shared->sink = nullptr;
}

std::unique_ptr<GstVideoReceiver> GstVideoReceiver::attach(GstElement *pipeline, GstPad *pad,
                                                           std::shared_ptr<room::RemoteVideoTrack> track) {
    // webrtcbin adds the pad when the description is applied, before media flows: its
    // transceiver tells what it carries. The transceivers here carry H.264 only.
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    if (transceiver) {
        g_object_get(transceiver, "kind", &kind, nullptr);
        gst_object_unref(transceiver);
    }
    const bool isH264 = kind == GST_WEBRTC_KIND_VIDEO;
    if (!isH264) return nullptr;

    GstElement *depayloader = make("rtph264depay");
    GstElement *filter = make("capsfilter");
    GstElement *sink = make("appsink");
    if (!addLinked(pipeline, {depayloader, filter, sink})) return nullptr;
    if (hasProperty(depayloader, "request-keyframe")) g_object_set(depayloader, "request-keyframe", TRUE, nullptr);
    GstCaps *h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", h264, nullptr);
    gst_caps_unref(h264);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);

    auto shared = std::make_shared<Shared>();
    shared->sink = GST_ELEMENT(gst_object_ref(sink));
    shared->decoder = std::make_unique<room::RemoteTrackDecoder>(track, video::VideoCodec::h264,
                                                                 [state = shared.get()] { state->requestKeyframe(); });
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer data) {
        auto &state = **static_cast<std::shared_ptr<Shared> *>(data);
        GstSample *sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const bool keyframe = video::H264Decoder::isKeyframe(map.data, map.size);
            QByteArray unit(reinterpret_cast<const char *>(map.data), static_cast<qsizetype>(map.size));
            gst_buffer_unmap(buffer, &map);
            bool ask = false;
            const std::lock_guard lock(state.mutex);
            if (state.decoder) {
                state.sawKeyframe = state.sawKeyframe || keyframe;
                // The sender's first keyframe may have gone before the path was up.
                ask = !state.sawKeyframe && state.framesSinceAsk++ % kFramesBetweenFirstAsks == 0;
                // RTP carries no picture size: the decoded picture is shown as coded.
                constexpr int kAsCoded = video::I420Frame::kMaxDimension;
                state.decoder->push(std::move(unit), 0, keyframe, kAsCoded, kAsCoded,
                                    static_cast<std::int64_t>(g_get_monotonic_time()) * 1000);
                if (ask) state.requestKeyframe();
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<Shared>(shared),
                               [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });

    syncStates({depayloader, filter, sink});
    GstPad *in = gst_element_get_static_pad(depayloader, "sink");
    const bool linked = gst_pad_link(pad, in) == GST_PAD_LINK_OK;
    gst_object_unref(in);
    std::unique_ptr<GstVideoReceiver> receiver(new GstVideoReceiver(std::move(track), std::move(shared)));
    if (!linked) return nullptr;
    return receiver;
}

}  // namespace tolvan::webrtc
