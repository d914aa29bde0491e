#pragma once
#include <QString>

#include <stdexcept>

namespace tolvan::tunnel {

// A failure of the direct peer tunnel, with the text the user sees.
class DirectPeerTunnelError : public std::runtime_error {
public:
    enum class Case {
        signedOut,
        peerUnavailable,
        invalidSignal,
        connectionTimedOut,
        localProxyUnavailable,
        // A signalling write that the database did not confirm within its bound.
        signalWriteTimedOut,
        // A screen share asked for a display this Mac does not have.
        displayUnavailable,
    };

    explicit DirectPeerTunnelError(Case errorCase);

    Case errorCase() const { return m_case; }
    QString userText() const { return QString::fromUtf8(what()); }
    static const char *textOf(Case errorCase);

    friend bool operator==(const DirectPeerTunnelError &a, const DirectPeerTunnelError &b) {
        return a.m_case == b.m_case;
    }

private:
    Case m_case;
};

}  // namespace tolvan::tunnel
