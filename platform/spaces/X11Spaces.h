#pragma once
#include "spaces/SpaceChanges.h"
#include "spaces/Spaces.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvan::spaces {

// The desktops as the window manager publishes them on the root window (EWMH:
// _NET_NUMBER_OF_DESKTOPS, _NET_CURRENT_DESKTOP, _NET_DESKTOP_NAMES, behind a valid
// _NET_SUPPORTING_WM_CHECK), shown on every XRandR monitor alike: desktops span the whole X
// screen. A thread of its own, with a connection of its own, reads them at start and again on
// every change of those properties, of the window manager or of the monitors; the main thread
// only takes the latest reading. Without a window manager there is no configuration.
class X11Spaces final : public Spaces {
public:
    // Connects to `displayName` (empty: the DISPLAY of the environment); null when it cannot.
    static std::unique_ptr<X11Spaces> open(const QString &displayName);
    ~X11Spaces() override;  // stops and joins the thread

    std::optional<nlohmann::json> configuration() const override;
    QUuid displayUuid(std::uint32_t displayID) const override;
    QCoro::Task<bool> nextChange(std::stop_token stop) override { return m_changes.next(std::move(stop)); }

    // Whether the thread has made its first reading, for tests.
    bool hasRead() const;

private:
    struct Reading {
        std::optional<nlohmann::json> configuration;
        std::map<std::uint32_t, QUuid> uuids;
        friend bool operator==(const Reading &, const Reading &) = default;
    };
    class Reader;
    explicit X11Spaces(std::unique_ptr<Reader> reader);
    void publish(Reading reading);

    mutable std::mutex m_mutex;
    std::optional<Reading> m_reading;
    SpaceChanges m_changes;
    std::unique_ptr<Reader> m_reader;
    std::jthread m_thread;  // last: stopped and joined first
};

}  // namespace tolvan::spaces
