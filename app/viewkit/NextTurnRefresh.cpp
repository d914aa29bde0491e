/*
 * Folds repeated requests into one queued call by means of m_queued.
 */
#include "viewkit/NextTurnRefresh.h"

#include <QMetaObject>

namespace tolvan::viewkit {

void NextTurnRefresh::request() {
    if (m_queued) return;
    m_queued = true;
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            // Cleared first, so that a request made during the refresh queues another.
            m_queued = false;
            m_refresh();
        },
        Qt::QueuedConnection);
}

}  // namespace tolvan::viewkit
