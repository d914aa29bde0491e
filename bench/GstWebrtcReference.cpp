/*
 * Streams an X display from one GStreamer webrtcbin to another over loopback and feeds the stamps
 * of the decoded pictures to a recorder. start() builds both pipelines, connects the callbacks and
 * sets them playing. The sender's negotiation signal then leads through onOffer and onAnswer,
 * while onIceCandidate carries candidates across. Once the receiver has a stream, onIncomingPad
 * hangs a decoder on it whose sink calls onSample. The callbacks reach both pipelines through one
 * Peers object, so it is deleted only after the pipelines and the loop's thread have ended.
 */
#include "GstWebrtcReference.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <thread>

namespace tolvan::bench {

// The state handed to the signal callbacks as their data pointer. sender and receiver own
// references, given back in the destructor; send and recv are borrowed from the pipelines that
// contain them and are valid no longer than those.
struct GstWebrtcReference::Peers {
    GstWebrtcReference *self = nullptr;
    GstElement *sender = nullptr;    // the sending pipeline
    GstElement *receiver = nullptr;  // the receiving pipeline
    GstElement *send = nullptr;      // its webrtcbin
    GstElement *recv = nullptr;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
};

namespace {

using Peers = GstWebrtcReference::Peers;

void restrictToLoopback(GstElement *webrtc) {
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
}

// Adds up the payloader's output in bytes, RTP headers included. It runs on the pipeline's
// streaming thread while bytesSent() may be called from another, hence the atomic.
GstPadProbeReturn countBytes(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *bytes = static_cast<std::atomic<std::uint64_t> *>(data);
    // A picture split over several packets can pass as one list, so each buffer in it is counted:
    // packets of 1200, 1200 and 300 bytes add 2700.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) *bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
    } else if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        *bytes += gst_buffer_get_size(buffer);
    }
    return GST_PAD_PROBE_OK;
}

GstFlowReturn onSample(GstAppSink *sink, gpointer data) {
    auto *recorder = static_cast<StampRecorder *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    // No sample comes back when the sink is stopped or at end of stream; that is no error for the
    // pipeline.
    if (!sample) return GST_FLOW_OK;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        const auto *y = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
        // Rows are stride bytes apart, which can be more than the width: at a stride of 1368,
        // pixel (3, 2) is byte 2 * 1368 + 3 = 2739. A luma above 128 reads as true.
        recorder->shown(readStamp([&](int px, int py) { return y[py * stride + px] > 128; }));
        if (recorder->keepsPictures()) {
            // The mapped memory is valid only until the unmap below, so a kept picture is a copy
            // of its own. It is copied row by row because the two layouts may pad their rows
            // differently.
            video::I420Frame picture(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
            using Plane = video::I420Frame::Plane;
            for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
                const auto i = static_cast<guint>(plane);
                const auto *from = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, i);
                for (int row = 0; row < picture.planeHeight(plane); ++row) {
                    std::memcpy(picture.mutableData(plane) + static_cast<std::ptrdiff_t>(row) * picture.stride(plane),
                                from + static_cast<std::ptrdiff_t>(row) * GST_VIDEO_INFO_PLANE_STRIDE(&info, i),
                                static_cast<std::size_t>(picture.planeWidth(plane)));
                }
            }
            recorder->keep(std::move(picture));
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void onIceCandidate(GstElement *from, guint mline, gchar *candidate, gpointer data) {
    auto *peers = static_cast<Peers *>(data);
    // Only host candidates on loopback go to the other peer.
    if (!g_strrstr(candidate, " 127.0.0.1 ")) {
        peers->self->candidateDropped();
        return;
    }
    peers->self->candidateOffered();
    GstElement *to = from == peers->send ? peers->recv : peers->send;
    g_signal_emit_by_name(to, "add-ice-candidate", mline, candidate);
}

// Runs when recv has replied to the promise made in onOffer. The answer is recv's local and send's
// remote description, the mirror image of the offer, and completes the exchange.
void onAnswer(GstPromise *promise, gpointer data) {
    auto *peers = static_cast<Peers *>(data);
    GstWebRTCSessionDescription *answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(peers->recv, "set-local-description", answer, nullptr);
    g_signal_emit_by_name(peers->send, "set-remote-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
}

void onOffer(GstPromise *promise, gpointer data) {
    auto *peers = static_cast<Peers *>(data);
    GstWebRTCSessionDescription *offer = nullptr;
    // The structure hands out a copy of the description, so the promise can be released before the
    // copy is used; the copy is freed below.
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(peers->send, "set-local-description", offer, nullptr);
    g_signal_emit_by_name(peers->recv, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    // Asked for after the remote description is set, as an answer can only be made to a known
    // offer; webrtcbin works off these requests in order.
    g_signal_emit_by_name(peers->recv, "create-answer", nullptr, gst_promise_new_with_change_func(onAnswer, peers, nullptr));
}

void onNegotiationNeeded(GstElement *, gpointer data) {
    auto *peers = static_cast<Peers *>(data);
    g_signal_emit_by_name(peers->send, "create-offer", nullptr, gst_promise_new_with_change_func(onOffer, peers, nullptr));
}

void onIncomingPad(GstElement *, GstPad *pad, gpointer data) {
    auto *peers = static_cast<Peers *>(data);
    // webrtcbin also has sink pads, for media going out; only a source pad carries received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // TRUE gives the bin a ghost pad for the depayloader's unlinked input. That pad is named sink
    // as well, but it is looked up on the bin as a pad, the appsink of the same name as an
    // element.
    GstElement *decode = gst_parse_bin_from_description(
        "rtpvp8depay ! vp8dec ! appsink name=sink sync=false emit-signals=true caps=video/x-raw,format=I420", TRUE,
        nullptr);
    gst_bin_add(GST_BIN(peers->receiver), decode);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(decode), "sink");
    g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), &peers->self->recorder());
    gst_object_unref(sink);
    // The receiver has been started by now, and a bin added late does not follow by itself. Its
    // state is brought up before the link, so that the first packets meet an active pad.
    gst_element_sync_state_with_parent(decode);
    GstPad *in = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

}  // namespace

GstWebrtcReference::GstWebrtcReference(QString display, StampRecorder &recorder)
    : m_display(std::move(display)), m_recorder(recorder) {}

GstWebrtcReference::~GstWebrtcReference() {
    if (!m_peers) return;
    // Stopping the pipelines first ends their streaming threads, which use the recorder, m_bytes
    // and m_peers. Only then is the loop ended and the memory freed.
    for (GstElement *p : {m_peers->sender, m_peers->receiver}) {
        if (!p) continue;
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    if (m_peers->loop) {
        g_main_loop_quit(m_peers->loop);
        m_peers->thread.join();
        g_main_loop_unref(m_peers->loop);
        g_main_context_unref(m_peers->context);
    }
    delete m_peers;
}

bool GstWebrtcReference::start(std::string &why) {
    gst_init(nullptr, nullptr);
    m_peers = new Peers;
    m_peers->self = this;
    m_peers->context = g_main_context_new();
    m_peers->loop = g_main_loop_new(m_peers->context, FALSE);
    g_main_context_push_thread_default(m_peers->context);  // the ICE agents' sockets live in this context

    GError *error = nullptr;
    const std::string sender =
        "ximagesrc display-name=" + m_display.toStdString() +
        " ! video/x-raw,framerate=30/1 ! videoconvert ! vp8enc deadline=1 cpu-used=12 threads=1 ! rtpvp8pay name=pay"
        " ! application/x-rtp,media=video,encoding-name=VP8,payload=96 ! webrtcbin name=send bundle-policy=max-bundle";
    m_peers->sender = gst_parse_launch(sender.c_str(), &error);
    // gst_parse_launch can return a pipeline and still report an error, so both are looked at.
    if (!m_peers->sender || error) {
        why = error ? error->message : "the sending pipeline";
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(m_peers->context);
        return false;
    }
    m_peers->receiver = gst_pipeline_new("receiver");
    m_peers->recv = gst_element_factory_make("webrtcbin", "recv");
    if (!m_peers->recv) {
        why = "webrtcbin";
        g_main_context_pop_thread_default(m_peers->context);
        return false;
    }
    gst_util_set_object_arg(G_OBJECT(m_peers->recv), "bundle-policy", "max-bundle");
    g_object_set(m_peers->recv, "latency", 0u, nullptr);  // the jitter buffer holds nothing back
    gst_bin_add(GST_BIN(m_peers->receiver), m_peers->recv);
    m_peers->send = gst_bin_get_by_name(GST_BIN(m_peers->sender), "send");
    gst_object_unref(m_peers->send);  // the pipeline keeps it
    restrictToLoopback(m_peers->send);
    restrictToLoopback(m_peers->recv);

    GstElement *pay = gst_bin_get_by_name(GST_BIN(m_peers->sender), "pay");
    GstPad *paySrc = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(paySrc, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), countBytes, &m_bytes, nullptr);
    gst_object_unref(paySrc);
    gst_object_unref(pay);

    // The handlers are in place before either pipeline plays, because negotiation and candidates
    // start by themselves once the sender runs.
    g_signal_connect(m_peers->send, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), m_peers);
    g_signal_connect(m_peers->send, "on-ice-candidate", G_CALLBACK(onIceCandidate), m_peers);
    g_signal_connect(m_peers->recv, "on-ice-candidate", G_CALLBACK(onIceCandidate), m_peers);
    g_signal_connect(m_peers->recv, "pad-added", G_CALLBACK(onIncomingPad), m_peers);

    // Receiver first, so that it has been started when the sender's offer reaches it.
    gst_element_set_state(m_peers->receiver, GST_STATE_PLAYING);
    gst_element_set_state(m_peers->sender, GST_STATE_PLAYING);
    g_main_context_pop_thread_default(m_peers->context);
    // A main context belongs to one thread at a time, so it is popped above before this thread
    // takes it over. The loop runs until the destructor quits it.
    m_peers->thread = std::thread([peers = m_peers] {
        g_main_context_push_thread_default(peers->context);
        g_main_loop_run(peers->loop);
        g_main_context_pop_thread_default(peers->context);
    });
    return true;
}

}  // namespace tolvan::bench
