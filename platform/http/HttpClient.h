#pragma once
#include "http/HttpRequest.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::http {

// Sends one request and yields its response, whatever its status. Redirects are not followed:
// a 3xx is a response like any other. Fails with HttpError when there is no response, and
// throws async::Cancelled, after aborting the exchange, when `stop` stops. Main thread only.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<HttpResponse> send(HttpRequest request, std::stop_token stop) = 0;
};

}  // namespace tolvan::http
