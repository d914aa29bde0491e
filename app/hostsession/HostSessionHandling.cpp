#include "hostsession/HostSessionHandling.h"

namespace tolvan::hostsession {

HostSessionHandling::HostSessionHandling(host::HostOperations &model, const HostDevicesFactory &makeDevices)
    : m_model(model),
      m_devices(makeDevices(model)),
      m_polling(model, m_receipts, *m_devices),
      m_receipts(model, m_tasks),
      m_dispatch(model, *m_devices, m_receipts, m_tasks),
      m_tasks(model) {}

HostSessionHandling::~HostSessionHandling() = default;

}  // namespace tolvan::hostsession
