#pragma once
#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace tolvan::http {

// Header name and value pairs, in order.
using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// The value of the last header called `name` (compared without regard to case), or none.
std::optional<QByteArray> lastHeader(const HttpHeaders &headers, const QByteArray &name);

struct HttpRequest {
    QByteArray method = "GET";       // any method: GET, POST, PATCH, DELETE, ...
    QString url;                     // absolute http or https URL
    HttpHeaders headers;             // set in order: a later header replaces an earlier one of the same name
    std::optional<QByteArray> body;  // sent with any method, DELETE included
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // for the whole exchange, not per read
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    std::optional<QByteArray> header(const QByteArray &name) const { return lastHeader(headers, name); }
};

}  // namespace tolvan::http
