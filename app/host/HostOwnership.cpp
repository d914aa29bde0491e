#include "host/HostOwnership.h"

namespace tolvan::host {

HostOwnership::HostOwnership(HostAppModel &model) : m_model(model) {}

}  // namespace tolvan::host
