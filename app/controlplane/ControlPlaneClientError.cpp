/*
 * Builds the client's errors from three factories: a rejection takes its status and text from the
 * caller, while the other two carry status 0 and a fixed sentence.
 */
#include "controlplane/ControlPlaneClientError.h"

namespace tolvan::protocol {

ControlPlaneClientError ControlPlaneClientError::rejected(std::int64_t statusCode, std::string reason) {
    return {Case::rejected, statusCode, std::move(reason)};
}

ControlPlaneClientError ControlPlaneClientError::invalidConfiguration() {
    return {Case::invalidConfiguration, 0, "The remote service is not configured in this build."};
}

ControlPlaneClientError ControlPlaneClientError::invalidResponse() {
    return {Case::invalidResponse, 0, "The remote service returned an invalid response."};
}

}  // namespace tolvan::protocol
