#include "core/ScreenReceiptGate.h"

#include <utility>

namespace tolvan::protocol {

ScreenReceiptGate::ScreenReceiptGate(Uuid sessionID, std::string clientIdentity, std::string trackSID)
    : m_sessionID(sessionID), m_clientIdentity(std::move(clientIdentity)), m_trackSID(std::move(trackSID)) {}

bool ScreenReceiptGate::isOurs(const ScreenReceipt &receipt, const Uuid &sessionID,
                               const std::string &clientIdentity) const {
    return sessionID == m_sessionID && clientIdentity == m_clientIdentity && receipt.trackSID == m_trackSID;
}

bool ScreenReceiptGate::accept(const ScreenReceipt &receipt, const Uuid &sessionID, const std::string &clientIdentity,
                               Seconds now) {
    // Repeated, older and zero frame numbers are refused; gaps are fine.
    if (!isOurs(receipt, sessionID, clientIdentity) || receipt.frameNumber <= m_lastFrameNumber) return false;
    m_lastFrameNumber = receipt.frameNumber;
    m_receivedAt = now;
    return true;
}

bool ScreenReceiptGate::refresh(const ScreenReceipt &receipt, const Uuid &sessionID, const std::string &clientIdentity,
                                Seconds now) {
    if (!isOurs(receipt, sessionID, clientIdentity) || !m_receivedAt || receipt.frameNumber != m_lastFrameNumber) {
        return false;
    }
    m_receivedAt = now;
    return true;
}

bool ScreenReceiptGate::isFresh(Seconds now) const {
    return m_receivedAt && now - *m_receivedAt < freshnessWindow;
}

}  // namespace tolvan::protocol
