#include "Router.h"

#include "ControlPlaneError.h"
#include "DatabaseError.h"

#include "core/DirectTunnelSource.h"
#include "core/JsonCodec.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tolvan::controlplane {

using httpd::HttpRequest;
using httpd::HttpResponse;
using protocol::Json;

namespace {

// The methods each route answers; anything else is 405.
std::vector<std::string_view> methodsOf(Router::Route route) {
    using R = Router::Route;
    switch (route) {
    case R::Health: case R::OnlineHosts: case R::HostStatus: case R::ConnectionHistory: return {"GET"};
    case R::HostTransfer: return {"GET", "POST"};
    case R::Session: case R::MacPair: return {"DELETE"};
    default: return {"POST"};
    }
}

// A history cursor as the client writes it: decimal digits, a leading "-" when negative, no
// leading zeros, within the signed 64-bit range.
std::optional<std::int64_t> parseCursor(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || text == "-0") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class T>
T readBody(const HttpRequest &request) {
    try {
        return T::fromJson(protocol::parseJson(request.body), protocol::JsonPath());
    } catch (const protocol::DecodingError &e) {
        throw ControlPlaneError(400, "The request body is not valid: " + e.path() + (e.path().empty() ? "" : ": ") +
                                         e.description());
    }
}

// The grant and host of a paired session request: a JSON object with a string "pairGrant" and a
// UUID "hostDeviceId". Anything else is left to the body's own reader.
struct PairedRequest {
    std::string grant;
    protocol::Uuid hostId;
};
std::optional<PairedRequest> pairedRequestOf(const HttpRequest &request) {
    const auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    const auto grant = body.find("pairGrant");
    const auto host = body.find("hostDeviceId");
    if (grant == body.end() || !grant->is_string() || host == body.end() || !host->is_string()) return std::nullopt;
    const auto hostId = protocol::Uuid::parse(host->get<std::string>());
    if (!hostId) return std::nullopt;
    return PairedRequest{grant->get<std::string>(), *hostId};
}

std::optional<std::string> bearer(const HttpRequest &request) {
    const auto header = request.header("authorization");
    if (!header || !header->starts_with("Bearer ")) return std::nullopt;
    return header->substr(7);
}

HttpResponse ok(const Json &body) { return HttpResponse::json(200, body); }

// Whether the request reached this service from outside the Mac: from a peer that is not on
// loopback, or through the public route, which sets its mark on every request it forwards and
// overwrites what a client sent under that name. A request that names a forwarding hop in the
// common headers is taken for a forwarded one too.
bool cameFromOutside(const HttpRequest &request) {
    return !request.fromLoopback || request.forwarded();
}

// A controller on the Mac's direct tunnel reaches this service from loopback, unmarked; anything
// else came through the public route (or from beyond the Mac some other way).
protocol::RequestRoute routeOf(const HttpRequest &request) {
    return cameFromOutside(request) ? protocol::RequestRoute::publicRoute : protocol::RequestRoute::direct;
}

// What only the Mac itself may ask for.
bool isHostOnly(Router::Route route) {
    return route == Router::Route::EnrollHost || route == Router::Route::RecoverInstallation;
}

// The host's end of the direct tunnel connects from an address of its own: whatever comes from
// there was sent by a controller beyond the Mac, whatever the request says.
bool cameThroughTunnel(const HttpRequest &request) {
    return request.peerAddress == protocol::kDirectTunnelSourceAddress;
}

bool isInternal(Router::Route route) {
    return route == Router::Route::LiveKitRoute || route == Router::Route::HostSignedOut;
}

}  // namespace

Router::Router(ControlPlaneService &service, AccountAuthenticator &accounts, std::optional<PairGrants> grants)
    : m_service(service), m_accounts(accounts), m_grants(grants) {}

std::optional<Router::Match> Router::match(const HttpRequest &request) {
    const auto s = request.pathSegments();
    if (s.size() < 2 || s[0] != "tolvan-remote") return std::nullopt;
    const auto uuidAt = [&s](std::size_t i) { return protocol::Uuid::parse(s[i]); };
    const std::size_t n = s.size();
    const auto simple = [](Route r) { return std::optional<Match>(Match{r, {}, 0}); };

    if (n == 2) {
        if (s[1] == "health") return simple(Route::Health);
        if (s[1] == "sessions") return simple(Route::Sessions);
        if (s[1] == "hosts") return simple(Route::OnlineHosts);
        if (s[1] == "mac-pairs") return simple(Route::MacPairs);
        return std::nullopt;
    }
    if (n == 3) {
        if (s[1] == "devices" && s[2] == "bind") return simple(Route::BindDevice);
        if (s[1] == "hosts" && s[2] == "enroll") return simple(Route::EnrollHost);
        if (s[1] == "hosts" && s[2] == "recover-installation") return simple(Route::RecoverInstallation);
        if (s[1] == "clients" && s[2] == "enroll") return simple(Route::EnrollClient);
        if (s[1] == "sessions") {
            if (auto id = uuidAt(2)) return Match{Route::Session, *id, 0};
        }
        if (s[1] == "mac-pairs") {
            if (auto id = uuidAt(2)) return Match{Route::MacPair, *id, 0};
        }
        return std::nullopt;
    }
    if (n == 4) {
        if (s[1] == "hosts" && (s[3] == "transfer" || s[3] == "status")) {
            if (auto id = uuidAt(2)) return Match{s[3] == "transfer" ? Route::HostTransfer : Route::HostStatus, *id, 0};
        }
        if (s[1] == "mac-pairs" && s[3] == "accept") {
            if (auto id = uuidAt(2)) return Match{Route::MacPairAccept, *id, 0};
        }
        if (s[1] == "internal" && s[2] == "livekit" && s[3] == "route") return simple(Route::LiveKitRoute);
        return std::nullopt;
    }
    if (n == 5) {
        if (s[1] == "hosts" && s[3] == "connection-history") {
            const auto id = uuidAt(2);
            const auto cursor = parseCursor(s[4]);
            if (id && cursor) return Match{Route::ConnectionHistory, *id, *cursor};
        }
        if (s[1] == "internal" && s[2] == "hosts" && s[4] == "signed-out") {
            if (auto id = uuidAt(3)) return Match{Route::HostSignedOut, *id, 0};
        }
    }
    return std::nullopt;
}

void Router::handle(const HttpRequest &request, httpd::HttpResponder responder) {
    const auto found = match(request);
    if (!found) return responder.send(HttpResponse::error(404, "There is no such control-plane path."));
    const auto methods = methodsOf(found->route);
    if (std::find(methods.begin(), methods.end(), request.method) == methods.end()) {
        HttpResponse refusal = HttpResponse::error(405, "This method is not allowed on this path.");
        std::string allow;
        for (const auto m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
        refusal.headers.emplace_back("Allow", allow);
        return responder.send(refusal);
    }
    if (found->route == Route::Health) return responder.send(ok(Json{{"status", "ok"}}));
    if ((isHostOnly(found->route) && cameFromOutside(request)) ||
        ((isHostOnly(found->route) || isInternal(found->route)) && cameThroughTunnel(request))) {
        return responder.send(HttpResponse::error(403, "This request is only answered on the Mac itself."));
    }

    // `account` is none for the requests that go without an account token.
    const auto run = [this, match = *found, request, responder](const AccountIdentity *account, bool pairGrantVerified) {
        auto checked = match;
        checked.pairGrantVerified = pairGrantVerified;
        try {
            if (match.route == Route::HostSignedOut) {
                m_service.hostSignedOut(match.id, bearer(request));
                return responder.send(ok(Json::object()));
            }
            if (!account) {
                return responder.send(ok(m_service.endSessionWithItsCredential(match.id, bearer(request)).toJson()));
            }
            responder.send(dispatch(checked, request, *account));
        } catch (const ControlPlaneError &e) {
            auto response = HttpResponse::error(e.status(), e.reason());
            if (e.retryAfterSeconds() > 0)
                response.headers.emplace_back("Retry-After", std::to_string(e.retryAfterSeconds()));
            responder.send(std::move(response));
        } catch (const DatabaseError &e) {
            std::fprintf(stderr, "control-plane: database failure: %s\n", e.what());
            responder.send(HttpResponse::error(500, "The control plane could not store this change."));
        }
    };
    // The sign-out notice is sent without an account token; the host's credential decides alone.
    if (found->route == Route::HostSignedOut) return run(nullptr, false);
    const auto accountToken = request.header("x-account-token");
    // A paired Mac's controller belongs to another account and sends no token of it: the
    // session's own credential ends the session.
    if (found->route == Route::Session && !accountToken) return run(nullptr, false);

    // A request that rests on a pairing grant goes on only with a grant for this host, and for
    // the account of the request's token when it carries one; without a token the grant alone
    // names the caller.
    const auto paired = found->route == Route::Sessions && !bearer(request) ? pairedRequestOf(request) : std::nullopt;
    const auto withGrant = [this, run, responder](PairedRequest ask, std::optional<std::string> requestAccount) {
        const auto kid = AccountTokenVerifier::keyIdOf(ask.grant).value_or("");
        m_grants->keys.whenKeyKnown(kid, [this, run, responder, ask, requestAccount](const IdentityKeySet *keys) {
            const auto verdict = keys ? m_grants->verifier.verify(ask.grant, *keys, m_grants->clock.nowMs() / 1000,
                                                                  requestAccount, ask.hostId)
                                      : PairGrantVerifier::Result{};
            if (verdict.outcome != PairGrantVerifier::Outcome::Valid)
                return responder.send(
                    HttpResponse::error(403, "The pairing grant does not allow a session with this Mac."));
            const AccountIdentity account{verdict.accountUserId};
            run(&account, true);
        });
    };
    if (paired && m_grants && !accountToken) return withGrant(*paired, std::nullopt);

    const auto authenticated = [this, run, responder, paired, withGrant](AccountAuthenticator::Outcome outcome) {
        if (!outcome.account) return responder.send(HttpResponse::error(outcome.status, outcome.reason));
        if (!paired || !m_grants) return run(&*outcome.account, false);
        withGrant(*paired, outcome.account->userId);
    };
    m_accounts.authenticate(accountToken, authenticated);
}

HttpResponse Router::dispatch(const Match &match, const HttpRequest &request, const AccountIdentity &account) {
    const auto credential = bearer(request);
    switch (match.route) {
    case Route::BindDevice:
        m_service.bindDevice(account, credential);
        return ok(Json::object());
    case Route::EnrollHost:
        return ok(m_service.enrollHost(account, readBody<protocol::HostEnrollmentRequest>(request)).toJson());
    case Route::RecoverInstallation:
        return ok(m_service.recoverHostInstallation(account, request.header("x-host-recovery-key")).toJson());
    case Route::HostTransfer:
        return ok((request.method == "GET" ? m_service.hostTransfer(account, match.id, credential)
                                           : m_service.transferHost(account, match.id, credential))
                      .toJson());
    case Route::EnrollClient:
        return ok(m_service.enrollClient(account, readBody<protocol::ClientEnrollmentRequest>(request)).toJson());
    case Route::Sessions: {
        const Json body = [&] {
            try {
                return protocol::parseJson(request.body);
            } catch (const protocol::DecodingError &) {
                throw ControlPlaneError(400, "The request body is not valid: it is not JSON.");
            }
        }();
        if (body.is_object() && body.contains("pairGrant") && !credential) {
            // A request that rests on a pairing grant alone reaches here only with a verified grant.
            const auto sessionRequest = readBody<protocol::SessionRequest>(request);
            if (!match.pairGrantVerified) throw ControlPlaneError(403, "Pairing grants cannot be verified by this Mac.");
            return ok(m_service.requestPairedSession(account, sessionRequest, routeOf(request)).toJson());
        }
        return ok(m_service.requestSession(account, credential, readBody<protocol::SessionRequest>(request),
                                           routeOf(request))
                      .toJson());
    }
    case Route::Session:
        return ok(m_service.endSession(account, match.id, credential).toJson());
    case Route::HostStatus: {
        const auto claim = request.header("x-claim-pending-session").value_or("false");
        if (claim != "true" && claim != "false") {
            throw ControlPlaneError(400, "X-Claim-Pending-Session must be \"true\" or \"false\".");
        }
        return ok(m_service.hostStatus(account, match.id, credential, claim == "true").toJson());
    }
    case Route::ConnectionHistory:
        return ok(m_service.connectionHistory(account, match.id, credential, match.cursor));
    case Route::LiveKitRoute:
        return ok(m_service.updateLiveKitRoute(account, credential, readBody<protocol::LiveKitRouteRequest>(request))
                      .toJson());
    case Route::OnlineHosts:
        return ok(m_service.onlineHosts(account, credential).toJson());
    case Route::MacPairs:
    case Route::MacPairAccept:
    case Route::MacPair:
        m_service.authorizeHostCall(account, credential);
        throw ControlPlaneError(501, "Pairing between Macs is not offered by this control plane yet.");
    case Route::Health:
    case Route::HostSignedOut:
        break;
    }
    throw ControlPlaneError(404, "There is no such control-plane path.");
}

}  // namespace tolvan::controlplane
