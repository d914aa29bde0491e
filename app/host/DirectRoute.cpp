#include "host/DirectRoute.h"

#include "host/HostAppState.h"

namespace tolvan::host {

DirectRoute::DirectRoute(HostAppModel &model) : m_model(model) {}

void clearServiceError(HostAppState &state) {
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
}

}  // namespace tolvan::host
