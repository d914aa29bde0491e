#pragma once
#include "httpd/HttpRequest.h"
#include "httpd/HttpResponse.h"

#include <functional>
#include <string>
#include <vector>

namespace tolvan::httpd {

// Routes for services whose handlers answer at once: exact paths by method, and whole subtrees
// whose handler looks at the method itself. Paths are compared with the raw request path, as
// the client sent it. Main thread only.
class HttpRoutes {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    void add(std::string method, std::string path, Handler handler);
    // Every path that starts with `prefix`, for any method.
    void addSubtree(std::string prefix, Handler handler);
    // The first route that matches answers; 404 when none does.
    HttpResponse answer(const HttpRequest &request) const;

private:
    struct Route {
        std::string method;  // empty: any
        std::string path;
        bool subtree = false;
        Handler handler;
    };
    std::vector<Route> m_routes;
};

}  // namespace tolvan::httpd
