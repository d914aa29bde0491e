#include "controller/ControlPlaneHealth.h"

#include "http/HttpError.h"
#include "http/UrlParts.h"

namespace tolvan::controller {

QString healthProbeURL(const protocol::Url &baseURL) {
    auto parts = http::UrlParts::split(baseURL.text());
    if (!parts) return QString::fromStdString(baseURL.text());  // the client then fails, which is unhealthy
    if (!parts->path.ends_with('/')) parts->path += '/';
    parts->path += "tolvan-remote/health";
    return QString::fromStdString(parts->text());
}

QCoro::Task<bool> isControlPlaneHealthy(std::stop_token stop, http::HttpClient &http, protocol::Url baseURL) {
    http::HttpRequest request;
    request.method = "GET";
    request.url = healthProbeURL(baseURL);
    request.timeout = kHealthProbeTimeout;
    try {
        const auto response = co_await http.send(std::move(request), stop);
        co_return response.status == 200;
    } catch (const http::HttpError &) {
        co_return false;
    }
}

}  // namespace tolvan::controller
