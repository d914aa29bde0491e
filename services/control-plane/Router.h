#pragma once
#include "AccountAuthenticator.h"
#include "ControlPlaneService.h"

#include "httpd/HttpConnection.h"

#include <optional>

namespace tolvan::controlplane {

// Maps requests to the service's operations. Matching is on the raw request path, segment by
// segment, with nothing decoded or stripped first ("%2F", ";" and "." are plain characters), so
// what the public proxy refused cannot reach an internal route in another spelling. Main thread only.
class Router {
public:
    // Both must outlive the router.
    Router(ControlPlaneService &service, AccountAuthenticator &accounts);

    void handle(const httpd::HttpRequest &request, httpd::HttpResponder responder);

    enum class Route {
        Health, BindDevice, EnrollHost, RecoverInstallation, HostTransfer, EnrollClient, Sessions, Session,
        HostStatus, ConnectionHistory, LiveKitRoute, OnlineHosts, MacPairs, MacPairAccept, MacPair, HostSignedOut,
    };
    struct Match {
        Route route;
        protocol::Uuid id;        // the id in the path, where there is one
        std::int64_t cursor = 0;  // the history cursor
    };
    // The route of a raw path, or none.
    static std::optional<Match> match(const httpd::HttpRequest &request);

private:
    httpd::HttpResponse dispatch(const Match &match, const httpd::HttpRequest &request, const AccountIdentity &account);

    ControlPlaneService &m_service;
    AccountAuthenticator &m_accounts;
};

}  // namespace tolvan::controlplane
