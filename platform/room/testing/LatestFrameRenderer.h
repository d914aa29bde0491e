#pragma once
#include "room/VideoRenderer.h"
#include "video/I420Frame.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

namespace tolvan::room::testing {

// Keeps the newest decoded picture; wakes the main loop for each, so that a test waiting on the
// loop looks at it again. Pictures come on the room client's render thread.
class LatestFrameRenderer final : public VideoRenderer {
public:
    void renderFrame(const video::I420Frame &frame) override {
        {
            const std::lock_guard lock(m_mutex);
            m_last = frame;
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
    video::I420Frame last() const {
        const std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    mutable std::mutex m_mutex;
    video::I420Frame m_last;
};

}  // namespace tolvan::room::testing
