#include "httpd/HttpRoutes.h"

namespace tolvan::httpd {

void HttpRoutes::add(std::string method, std::string path, Handler handler) {
    m_routes.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void HttpRoutes::addSubtree(std::string prefix, Handler handler) {
    m_routes.push_back({{}, std::move(prefix), true, std::move(handler)});
}

HttpResponse HttpRoutes::answer(const HttpRequest &request) const {
    for (const auto &route : m_routes) {
        if (!route.method.empty() && route.method != request.method) continue;
        if (route.subtree ? request.path.starts_with(route.path) : request.path == route.path) {
            return route.handler(request);
        }
    }
    return HttpResponse::error(404, "There is no such path.");
}

}  // namespace tolvan::httpd
