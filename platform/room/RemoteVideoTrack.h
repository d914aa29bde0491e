#pragma once
#include "room/VideoRenderer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvan::room {

// A video track of another participant that this client subscribes to. Its decoded pictures go to
// every attached renderer, on the track's render thread. Thread-safe.
class RemoteVideoTrack {
public:
    explicit RemoteVideoTrack(std::string sid) : m_sid(std::move(sid)) {}

    const std::string &sid() const { return m_sid; }

    // Attaching a renderer twice attaches it once. The track keeps an attached renderer alive.
    void addRenderer(std::shared_ptr<VideoRenderer> renderer);
    // A picture being rendered while the renderer is removed may still reach it once.
    void removeRenderer(const std::shared_ptr<VideoRenderer> &renderer);
    std::size_t rendererCount() const;

    // Hands one decoded picture to every renderer: the room's render thread calls it (and tests
    // of the models, to play a decoded frame).
    void render(const video::I420Frame &frame) const;

private:
    std::string m_sid;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<VideoRenderer>> m_renderers;
};

}  // namespace tolvan::room
