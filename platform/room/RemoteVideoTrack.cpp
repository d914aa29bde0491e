/*
 * Keeps a mutex-guarded list of renderers and passes each picture to a copy of that list, in the
 * order they were attached.
 */
#include "room/RemoteVideoTrack.h"

#include <algorithm>

namespace tolvan::room {

void RemoteVideoTrack::addRenderer(std::shared_ptr<VideoRenderer> renderer) {
    // A null renderer is ignored, so render() can call every entry unchecked.
    if (!renderer) return;
    const std::lock_guard lock(m_mutex);
    if (std::find(m_renderers.begin(), m_renderers.end(), renderer) == m_renderers.end()) {
        m_renderers.push_back(std::move(renderer));
    }
}

void RemoteVideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer> &renderer) {
    const std::lock_guard lock(m_mutex);
    std::erase(m_renderers, renderer);
}

std::size_t RemoteVideoTrack::rendererCount() const {
    const std::lock_guard lock(m_mutex);
    return m_renderers.size();
}

void RemoteVideoTrack::render(const video::I420Frame &frame) const {
    std::vector<std::shared_ptr<VideoRenderer>> renderers;
    {
        const std::lock_guard lock(m_mutex);
        // The copied pointers also keep a renderer alive until this picture is done, even if it is
        // removed meanwhile.
        renderers = m_renderers;
    }
    // Outside the lock, so that a renderer may attach or detach renderers itself.
    for (const auto &renderer : renderers) renderer->renderFrame(frame);
}

}  // namespace tolvan::room
