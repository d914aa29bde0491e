#include "hostsession/DisplayState.h"

#include "async/Clock.h"
#include "core/DisplayCatalog.h"
#include "core/MessageTopic.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace tolvan::hostsession {

using namespace std::chrono_literals;

namespace {

const QString kSwitchFailed = QStringLiteral("Could not switch displays. Please try again.");

}  // namespace

protocol::RemoteDisplay DisplayState::remoteDisplay(const capture::DisplayInfo &display) const {
    const bool named = !display.name.isEmpty();
    return {display.id,
            named ? display.name.toStdString() : "Display " + std::to_string(display.id),
            display.width(),
            display.height(),
            named && display.scaleFactor > 0 ? display.scaleFactor : 1.0,
            display.isMain};
}

bool DisplayState::readDesktops() {
    auto &state = m_state;
    auto desktops = m_spaces.desktops(state.availableDisplays.value());
    const bool available = desktops.has_value();
    state.availableDesktops.set(available ? std::move(*desktops) : std::vector<protocol::RemoteDesktop>{});
    state.desktopInventoryAvailable.set(available);
    return available;
}

void DisplayState::refreshDesktopInventory(bool retryIfUnavailable) {
    auto &state = m_state;
    if (readDesktops()) {
        if (const auto retry = std::exchange(state.desktopInventoryRetryTask, nullptr)) retry->cancel();
        return;
    }
    if (!retryIfUnavailable || state.desktopInventoryRetryTask || state.availableDisplays.value().empty()) return;
    startRetry();
}

void DisplayState::startRetry() {
    const auto task = async::TaskHandle::make(m_host.lifetime());
    m_state.desktopInventoryRetryTask = task;
    // A reading that works, here or by another caller, cancels the retry and clears the field;
    // a retry that was cancelled leaves the field to whoever cancelled it.
    task->start([this, self = task.get()](std::stop_token stop) -> QCoro::Task<> {
        auto &state = m_state;
        for (int attempt = 0; attempt < 5; ++attempt) {
            co_await m_platform.clock.sleepFor(stop, 500ms);
            refreshDesktopInventory(false);
            if (state.desktopInventoryAvailable.value()) break;
        }
        if (state.desktopInventoryRetryTask.get() == self) state.desktopInventoryRetryTask = nullptr;
    });
}

QCoro::Task<> DisplayState::publishDisplayState(std::stop_token) {
    const auto &state = m_state;
    const auto active = state.activeDisplayID.value();
    if (!state.activeSessionId || !active) co_return;
    const protocol::DisplayCatalog catalog{state.availableDisplays.value(), state.availableDesktops.value(), *active};
    m_messenger.send(protocol::topic::displayState, catalog);
}

QCoro::Task<> DisplayState::switchDisplay(std::stop_token stop, std::uint32_t displayID) {
    auto &state = m_state;
    if (!state.displayIDs.contains(displayID)) co_return;
    if (state.activeDisplayID.value() != displayID) {
        try {
            if (state.activeSessionRoute == SessionRoute::direct) {
                // A session on the tunnel shows its screen as the tunnel's track, never in the room.
                const auto tunnel = m_host.directPeerTunnel();
                if (!tunnel || !tunnel->isOpen()) throw std::runtime_error("the direct tunnel is closed");
                co_await tunnel->startDirectScreenShare(stop, displayID);
                state.activeDisplayID.set(displayID);
            } else {
                co_await m_screen.publishScreen(stop, displayID);
            }
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            m_host.showStatus(kSwitchFailed);
            co_return;
        }
    }
    readDesktops();
    try {
        co_await publishDisplayState(stop);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        m_host.showStatus(kSwitchFailed);
        co_return;
    }
    const auto &displays = state.availableDisplays.value();
    const auto shown = std::find_if(displays.begin(), displays.end(),
                                    [&](const protocol::RemoteDisplay &d) { return d.displayID == displayID; });
    const QString name = shown != displays.end() ? QString::fromStdString(shown->name) : QStringLiteral("selected display");
    m_host.showStatus(QStringLiteral("Sharing ") + name + QStringLiteral(" with Tolvan Remote."));
}

}  // namespace tolvan::hostsession
