#pragma once
#include "async/OneShot.h"
#include "core/HostStatusResponse.h"
#include "core/SessionConnection.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"

#include <QUrl>

#include <optional>
#include <string>
#include <vector>

namespace tolvan::hostsession::testing {

// The host's local control plane inside the test process: answers the status poll with the
// pending session and the authorised sessions the test sets (a claim takes the pending session,
// so that it is offered once, as the service does, unless `offerAgain` is set), records every
// request and the sessions ended, and answers the sign-out notice with `signedOutStatus`. While
// `unreachable` is set every request fails with that HttpError; while `holdEnds` is set, ending a
// session waits until the test completes it.
class FakeControlPlane final : public http::HttpClient {
public:
    struct Request {
        QByteArray method;
        QString path;
        std::optional<QByteArray> claim;  // X-Claim-Pending-Session
        std::optional<QByteArray> authorization;
        std::chrono::milliseconds timeout{0};
    };

    std::optional<protocol::SessionConnection> pending;
    bool offerAgain = false;
    std::optional<std::vector<protocol::Uuid>> authorized;
    std::optional<http::HttpError::Kind> unreachable;
    int signedOutStatus = 200;
    std::vector<Request> requests;
    std::vector<protocol::Uuid> endedSessions;
    std::optional<async::OneShot<bool>> holdEnds;

    int statusRequests() const {
        int n = 0;
        for (const auto &r : requests) n += r.path.endsWith(QLatin1String("/status")) ? 1 : 0;
        return n;
    }

    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        const QString path = QUrl(request.url).path();
        requests.push_back({request.method, path, http::lastHeader(request.headers, "X-Claim-Pending-Session"),
                            http::lastHeader(request.headers, "Authorization"), request.timeout});
        if (unreachable) throw http::HttpError(*unreachable, "test");
        if (request.method == "GET" && path.endsWith(QLatin1String("/status"))) {
            protocol::HostStatusResponse status;
            status.pendingSession = pending;
            status.authorizedSessionIds = authorized;
            if (pending && http::lastHeader(request.headers, "X-Claim-Pending-Session") == "true" && !offerAgain) {
                pending.reset();
            }
            co_return json(status.toJson());
        }
        if (request.method == "DELETE" && path.startsWith(QLatin1String("/tolvan-remote/sessions/"))) {
            const auto id = protocol::Uuid::parse(path.section(QLatin1Char('/'), -1).toStdString());
            if (id) endedSessions.push_back(*id);
            if (holdEnds) {
                const auto held = *holdEnds;
                co_await held.wait(stop);
            }
            co_return json(protocol::ObjectWriter().add("sessionId", id.value_or(protocol::Uuid())).add("state", std::string("ended")).take());
        }
        if (request.method == "POST" && path.endsWith(QLatin1String("/signed-out"))) {
            co_return http::HttpResponse{signedOutStatus, {}, "{}"};
        }
        co_return http::HttpResponse{404, {}, R"({"reason":"not found"})"};
    }

private:
    static http::HttpResponse json(const protocol::Json &body) {
        return {200, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(protocol::dumpJson(body))};
    }
};

}  // namespace tolvan::hostsession::testing
