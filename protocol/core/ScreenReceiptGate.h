#pragma once
#include "core/ScreenReceipt.h"
#include "core/Uuid.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::protocol {

// The host's rule for screen receipts: it accepts receipts of one session, one controller and
// one track only, with rising frame numbers, and tells whether the last one is still fresh.
// Pure value logic: every call that needs the time is given `now`, seconds on one monotonic
// clock of the caller's choosing (the system uptime serves); only differences are compared.
// No locking: the owner serialises the calls that change it.
class ScreenReceiptGate {
public:
    using Seconds = std::chrono::duration<double>;
    // A receipt older than this is stale.
    static constexpr Seconds freshnessWindow{12.0};

    ScreenReceiptGate(Uuid sessionID, std::string clientIdentity, std::string trackSID);

    const Uuid &sessionID() const { return m_sessionID; }
    const std::string &clientIdentity() const { return m_clientIdentity; }
    const std::string &trackSID() const { return m_trackSID; }
    // The highest frame number accepted so far; 0 before the first.
    std::uint64_t lastFrameNumber() const { return m_lastFrameNumber; }
    // When the last receipt was accepted or refreshed; none before the first.
    std::optional<Seconds> receivedAt() const { return m_receivedAt; }

    // `sessionID` and `clientIdentity` are those of the message that carried the receipt.
    // True when the receipt is new progress (a higher frame number) and was taken.
    bool accept(const ScreenReceipt &receipt, const Uuid &sessionID, const std::string &clientIdentity, Seconds now);
    // True when the receipt repeats the last accepted frame; its time is then renewed.
    bool refresh(const ScreenReceipt &receipt, const Uuid &sessionID, const std::string &clientIdentity, Seconds now);
    // Whether the last accepted or refreshed receipt is younger than the freshness window. A
    // `now` before that receipt counts as fresh.
    bool isFresh(Seconds now) const;

private:
    bool isOurs(const ScreenReceipt &receipt, const Uuid &sessionID, const std::string &clientIdentity) const;

    Uuid m_sessionID;
    std::string m_clientIdentity;
    std::string m_trackSID;
    std::uint64_t m_lastFrameNumber = 0;
    std::optional<Seconds> m_receivedAt;
};

}  // namespace tolvan::protocol
