#include "X11VncReference.h"

#include <rfb/rfbclient.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace tolvan::bench {
namespace {

int g_clientTag;
void quiet(const char *, ...) {}

}  // namespace

X11VncReference::X11VncReference(QString display, QStringList tuning, StampRecorder &recorder)
    : m_recorder(recorder), m_server(std::move(display), std::move(tuning)) {}

X11VncReference::~X11VncReference() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

bool X11VncReference::start() {
    if (!m_server.start()) return false;
    m_thread = std::thread([this] { receive(); });
    while (m_connected.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_connected.load() == 1;
}

std::uint64_t X11VncReference::bytesReceived() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    const int socket = m_socket.load();
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_bytes_received;
}

void X11VncReference::receive() {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbClient *client = rfbGetClient(8, 3, 4);  // 32 bits a pixel
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = m_server.port();
    rfbClientSetClientData(client, &g_clientTag, this);
    client->FinishedFrameBufferUpdate = [](rfbClient *c) {
        auto *self = static_cast<X11VncReference *>(rfbClientGetClientData(c, &g_clientTag));
        const rfbPixelFormat &f = c->format;
        const auto *pixels = reinterpret_cast<const std::uint32_t *>(c->frameBuffer);
        self->m_recorder.shown(readStamp([&](int x, int y) {
            const std::uint32_t p = pixels[static_cast<std::ptrdiff_t>(y) * c->width + x];
            const unsigned r = (p >> f.redShift) & f.redMax, g = (p >> f.greenShift) & f.greenMax,
                           b = (p >> f.blueShift) & f.blueMax;
            return r + g + b > 3 * 128;
        }));
        if (self->m_recorder.keepsPictures()) {
            self->m_recorder.keep(rgbToI420(c->width, c->height, [&](int x, int y) {
                const std::uint32_t p = pixels[static_cast<std::ptrdiff_t>(y) * c->width + x];
                return std::array<int, 3>{static_cast<int>((p >> f.redShift) & f.redMax),
                                          static_cast<int>((p >> f.greenShift) & f.greenMax),
                                          static_cast<int>((p >> f.blueShift) & f.blueMax)};
            }));
        }
    };
    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {  // frees the client on failure
        m_connected = -1;
        return;
    }
    m_socket = client->sock;
    m_connected = 1;
    while (!m_stop) {
        const int ready = WaitForMessage(client, 50000);
        if (ready < 0) break;
        if (ready > 0 && !HandleRFBServerMessage(client)) break;
    }
    m_socket = -1;
    rfbClientCleanup(client);
}

}  // namespace tolvan::bench
