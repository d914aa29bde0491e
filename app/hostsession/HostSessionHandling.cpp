#include "hostsession/HostSessionHandling.h"

namespace tolvan::hostsession {

HostSessionHandling::HostSessionHandling(host::HostOperations &host, SessionPlatform platform, SessionDevices devices,
                                         const HostDevicesFactory &makeDevices)
    : m_host(host),
      m_platform(std::move(platform)),
      m_devices(std::move(devices)),
      m_messenger(m_state, host, m_platform.clock),
      m_end(m_state, host, m_messenger, m_devices),
      m_parts{m_state, host, m_platform, m_devices, m_messenger, m_screen, m_end},
      m_hostDevices(makeDevices(m_parts)),
      m_receipts(m_state, host, m_platform.clock, m_devices, m_end, m_tasks),
      m_screen(m_state, host, m_platform, *m_hostDevices, m_receipts),
      m_polling(m_state, host, m_platform, m_end, m_screen, m_receipts, *m_hostDevices),
      m_dispatch(m_state, host, m_platform, m_devices, *m_hostDevices, m_receipts, m_end, m_screen, m_tasks),
      m_desktopChanges(m_state, *m_devices.spaceCoordinator, *m_hostDevices, m_screen),
      m_tasks(host) {}

HostSessionHandling::~HostSessionHandling() = default;

void HostSessionHandling::start() {
    m_state.activeSpaceTask = async::TaskHandle::make(m_host.lifetime());
    m_state.activeSpaceTask->start(
        [listener = &m_desktopChanges](std::stop_token stop) { return listener->listen(std::move(stop)); });
    // Nothing stays pressed from an earlier run of the application.
    m_devices.inputInjector->releaseAll();
}

}  // namespace tolvan::hostsession
