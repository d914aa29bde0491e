#pragma once
#include "AccountAuthenticator.h"
#include "ControlPlaneService.h"
#include "IdentityKeySource.h"
#include "PairGrantVerifier.h"

#include "httpd/HttpConnection.h"

#include <optional>

namespace tolvan::controlplane {

// Maps requests to the service's operations. Matching is on the raw request path, segment by
// segment, with nothing decoded or stripped first ("%2F", ";" and "." are plain characters), so
// what the public proxy refused cannot reach an internal route in another spelling. Main thread only.
class Router {
public:
    // What checks the pairing grants of paired session requests; without it they are refused.
    struct PairGrants {
        IdentityKeySource &keys;
        const PairGrantVerifier &verifier;
        const ServiceClock &clock;
    };

    // All must outlive the router.
    Router(ControlPlaneService &service, AccountAuthenticator &accounts, std::optional<PairGrants> grants = {});

    void handle(const httpd::HttpRequest &request, httpd::HttpResponder responder);

    enum class Route {
        Health, BindDevice, EnrollHost, RecoverInstallation, HostTransfer, EnrollClient, Sessions, Session,
        HostStatus, ConnectionHistory, LiveKitRoute, OnlineHosts, MacPairs, MacPairAccept, MacPair, HostSignedOut,
    };
    struct Match {
        Route route;
        protocol::Uuid id;        // the id in the path, where there is one
        std::int64_t cursor = 0;  // the history cursor
        bool pairGrantVerified = false;
    };
    // The route of a raw path, or none.
    static std::optional<Match> match(const httpd::HttpRequest &request);

private:
    httpd::HttpResponse dispatch(const Match &match, const httpd::HttpRequest &request, const AccountIdentity &account);

    ControlPlaneService &m_service;
    AccountAuthenticator &m_accounts;
    std::optional<PairGrants> m_grants;
};

}  // namespace tolvan::controlplane
