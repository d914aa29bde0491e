#pragma once
#include "core/Url.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>

namespace tolvan::controller {

// The time a control plane has to answer its health request.
inline constexpr std::chrono::seconds kHealthProbeTimeout{3};

// Whether the control plane behind `baseURL` answers "GET <base>/tolvan-remote/health" with
// status 200 within 3 s. Any other status and every transport failure count as unhealthy; the
// body is not read. Throws only async::Cancelled, when `stop` stops. Main thread.
QCoro::Task<bool> isControlPlaneHealthy(std::stop_token stop, http::HttpClient &http, protocol::Url baseURL);

// The health request's URL: the base URL with "tolvan-remote/health" appended to its path.
QString healthProbeURL(const protocol::Url &baseURL);

}  // namespace tolvan::controller
