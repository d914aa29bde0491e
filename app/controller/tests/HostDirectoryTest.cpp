// The host directory and the hosts' availability, with the real directory part: the account
// service and every host's control plane are HTTPS servers on loopback, time is virtual.
#include "SessionFixture.h"

#include "controller/AccountHostDirectory.h"
#include "controller/HostSelection.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>

namespace tolvan::controller {
namespace {

using http::CapturedRequest;
using http::ScriptedResponse;
using protocol::HostConnectionState;
using protocol::Json;
using protocol::OnlineHost;
using protocol::ServiceDate;

const protocol::Uuid kThisMac = testUuid(0x99);
const QString kBusyText = QStringLiteral("This Mac is busy with another device.");

// One host's control plane: it lists itself (or not) with its busy flag, answers its health
// request, in time or late.
class LoopbackHost {
public:
    LoopbackHost(async::Clock &clock, const http::TestCertificateAuthority &ca, protocol::Uuid id, std::string name)
        : id(id), name(std::move(name)), server(clock, ca) {
        server.setHandler([this](const CapturedRequest &request) { return answer(request); });
    }

    const protocol::Uuid id;
    const std::string name;
    http::HttpTestServer server;
    std::optional<bool> busy = false;
    bool listsItself = true;
    int health = 200;
    std::chrono::milliseconds delay{0};
    ServiceDate lastSeen = *ServiceDate::parse("2026-01-01T00:00:00Z");

    std::string url() const { return server.baseUrl().toStdString(); }
    std::vector<CapturedRequest> requestsFor(const QByteArray &target) const {
        std::vector<CapturedRequest> found;
        for (const auto &r : server.requests()) {
            if (r.target == target) found.push_back(r);
        }
        return found;
    }

private:
    ScriptedResponse answer(const CapturedRequest &request) {
        if (request.target == "/tolvan-remote/health") return ScriptedResponse::json(health, "{}").after(delay);
        if (request.target != "/tolvan-remote/hosts") return ScriptedResponse::json(404, R"({"reason":"no"})");
        Json listed{{"hostDeviceId", (listsItself ? id : testUuid(0xee)).toString()},
                    {"displayName", "as the host calls itself"},
                    {"lastSeenAt", lastSeen.toString()}};
        if (busy) listed["isBusy"] = *busy;
        return ScriptedResponse::json(200, QByteArray::fromStdString(protocol::dumpJson(Json{{"hosts", {listed}}})))
            .after(delay);
    }
};

// The model's HTTP client, noting the URL of every exchange that got a response, once the
// caller has it: a test then knows which probes are over before it moves time.
class NotingHttpClient final : public http::HttpClient {
public:
    explicit NotingHttpClient(std::shared_ptr<http::HttpClient> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        const auto url = request.url;
        auto response = co_await m_inner->send(std::move(request), stop);
        answered.push_back(url);
        co_return response;
    }
    std::size_t answeredFor(const QString &pathEnd) const {
        return std::count_if(answered.begin(), answered.end(), [&](const QString &u) { return u.endsWith(pathEnd); });
    }
    std::vector<QString> answered;

private:
    std::shared_ptr<http::HttpClient> m_inner;
};

class Directory : public SessionTest {
protected:
    http::TestCertificateAuthority ca;
    http::HttpTestServer accountService{clock, ca};
    std::shared_ptr<NotingHttpClient> noting;
    std::vector<std::unique_ptr<LoopbackHost>> hosts;
    std::vector<account::RegisteredHostEndpoint> listed;  // the account's directory
    int listingStatus = 200;
    std::vector<Json> pairedMacs;  // this computer's pairing records
    int listings = 0;

    Directory() {
        model.reset();
        clock.drain();
        attempt = nullptr;
        media = nullptr;
        directory = nullptr;
        noting = std::make_shared<NotingHttpClient>(
            std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{ca.certificate()}));
        transport = noting;
        places.accountServiceBaseURL = accountService.baseUrl().toStdString() + "/tolvanRemoteAccess";
        accountService.setHandler([this](const CapturedRequest &request) { return answerAccount(request); });
        model = makeModel(RemoteSessionSeams::standard());
    }

    // A host of the account's directory with a control plane of its own.
    LoopbackHost &addHost(std::uint8_t n, std::string name) {
        auto &host = *hosts.emplace_back(std::make_unique<LoopbackHost>(clock, ca, testUuid(n), name));
        listed.push_back({*protocol::Url::parse(host.url()), host.id, std::move(name)});
        return host;
    }
    // A host of the directory that nothing answers for.
    protocol::Uuid addHostThatIsDown(std::uint8_t n, std::string name) {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const auto url = "https://127.0.0.1:" + std::to_string(closed.serverPort());
        listed.push_back({*protocol::Url::parse(url), testUuid(n), std::move(name)});
        return testUuid(n);
    }
    // A Mac of another account paired with this one; its control plane answers health only.
    LoopbackHost &addPairedMac(std::uint8_t n, std::string name, std::string state = "accepted") {
        auto &host = *hosts.emplace_back(std::make_unique<LoopbackHost>(clock, ca, testUuid(n), name));
        pairedMacs.push_back(pairRecord(host.id, host.name, host.url(), std::move(state)));
        return host;
    }
    static Json pairRecord(protocol::Uuid id, const std::string &name, std::optional<std::string> endpoint,
                           std::string state = "accepted") {
        Json record{{"id", protocol::Uuid::random().toString()}, {"hostDeviceId", id.toLowerString()},
                    {"displayName", name}, {"peerUid", "someone-else"}, {"state", std::move(state)}};
        if (endpoint) record["endpoint"] = *endpoint;
        return record;
    }

    ScriptedResponse answerAccount(const CapturedRequest &request) {
        const std::string target = request.target.toStdString();
        if (target == "/tolvanRemoteAccess/v1/me/profile/sync") return ScriptedResponse::json(200, "{}");
        if (target == "/tolvanRemoteAccess/v1/me/hosts") {
            ++listings;
            if (listingStatus != 200) return ScriptedResponse::json(listingStatus, R"({"error":{"status":"DENIED"}})");
            Json documents = Json::array();
            for (const auto &entry : listed) {
                documents.push_back({{"name", "hosts/" + entry.hostDeviceID.toLowerString()},
                                     {"fields",
                                      {{"endpoint", {{"stringValue", entry.url.text()}}},
                                       {"hostDeviceId", {{"stringValue", entry.hostDeviceID.toLowerString()}}},
                                       {"displayName", {{"stringValue", entry.displayName}}}}}});
            }
            return ScriptedResponse::json(
                200, QByteArray::fromStdString(protocol::dumpJson(Json{{"documents", documents}})));
        }
        if (target == "/tolvanRemoteAccess/v1/me/hosts/" + kThisMac.toLowerString() + "/pairing") {
            return ScriptedResponse::json(
                200, QByteArray::fromStdString(protocol::dumpJson(Json{{"pairedMacs", pairedMacs}})));
        }
        return ScriptedResponse::json(404, R"({"reason":"no such path"})");
    }

    // Signed in with an empty directory: the start is over.
    void signInEmpty() {
        const auto kept = std::exchange(listed, {});
        signIn();
        listed = kept;
    }
    // Whether the model has the answer of `host`'s control plane to its hosts request.
    bool answered(const LoopbackHost &host) const {
        return noting->answeredFor(QString::fromStdString(host.url()) + "/tolvan-remote/hosts") > 0;
    }
    // A refresh run to its end; once `asked` holds (the probes are out), virtual time moves by `wait`.
    void refresh(bool force = true, std::function<bool()> asked = {}, std::chrono::milliseconds wait = 0ms) {
        Running run(model->refreshHosts(force));
        if (asked) async::runUntil([&] { return run.done() || asked(); });
        clock.drain();  // what has come in is handled before time moves
        if (wait > 0ms) clock.advance(wait);
        async::runUntil([&] { return run.done(); });
    }
    // Signed in with Alpha listed; its control plane then answers 2 s late.
    LoopbackHost &signInWithASlowHost() {
        auto &alpha = addHost(1, "Alpha");
        signIn();
        alpha.delay = 2s;
        return alpha;
    }
    static std::size_t probesOf(const LoopbackHost &host) { return host.requestsFor("/tolvan-remote/hosts").size(); }
    void availability(bool reloadPairs) {
        Running run(model->refreshAvailability("user-1", reloadPairs));
        async::runUntil([&] { return run.done(); });
    }

    std::vector<std::string> names(const std::vector<OnlineHost> &list) const {
        std::vector<std::string> out;
        for (const auto &h : list) out.push_back(h.displayName);
        return out;
    }
    std::vector<std::string> online() const { return names(state().hostAvailability.value().online); }
    std::vector<std::string> offline() const { return names(state().hostAvailability.value().offline); }
    const OnlineHost *shown(const protocol::Uuid &id) const {
        for (const auto *list : {&state().hostAvailability.value().online, &state().hostAvailability.value().offline}) {
            for (const auto &h : *list) {
                if (h.hostDeviceId == id) return &h;
            }
        }
        return nullptr;
    }
};

// Every Mac of the account is offered: one that did not answer on its public route is reached
// through the direct tunnel.
TEST_F(Directory, HostsThatDoNotAnswerAreOfferedForTheDirectRoute) {
    auto &alpha = addHost(1, "Alpha");
    auto &beta = addHost(2, "Beta");
    beta.busy = true;
    auto &gamma = addHost(3, "Gamma");
    gamma.delay = 20s;  // longer than a control-plane request may take
    const auto delta = addHostThatIsDown(4, "Delta");
    auto &epsilon = addHost(5, "Epsilon");
    epsilon.listsItself = false;
    signInEmpty();

    // Once the prompt hosts' answers are in, Gamma's request runs out of time.
    const auto promptAnswered = [&] {
        return gamma.server.requests().size() == 1 && answered(alpha) && answered(beta) && answered(epsilon);
    };
    refresh(false, promptAnswered, protocol::ControlPlaneClient::kRequestTimeout);

    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta", "Delta", "Epsilon", "Gamma"}));
    EXPECT_TRUE(offline().empty());
    EXPECT_EQ(state().publiclyReachableHostIDs.value(), (std::set{alpha.id, beta.id}));
    EXPECT_EQ(state().busyHostIDs.value(), std::set{beta.id});
    const auto *shownAlpha = shown(alpha.id);
    ASSERT_TRUE(shownAlpha);
    EXPECT_EQ(shownAlpha->displayName, "Alpha") << "the directory's name, not the host's own";
    EXPECT_EQ(shownAlpha->lastSeenAt, alpha.lastSeen);
    EXPECT_EQ(shownAlpha->endpoint, protocol::Url::parse(alpha.url()));
    EXPECT_EQ(shownAlpha->isBusy, false);
    EXPECT_EQ(shown(gamma.id)->lastSeenAt, distantPast());
    EXPECT_EQ(shown(delta)->isBusy, std::nullopt);

    EXPECT_EQ(model->hostStatusText(alpha.id), "Online");
    EXPECT_EQ(model->hostStatusText(beta.id), "Mac busy · In use on another device");
    EXPECT_EQ(model->hostStatusText(gamma.id), "Online · Direct connection");
    EXPECT_EQ(model->hostStatusText(delta), "Online · Direct connection");
    EXPECT_EQ(model->hostStatusText(epsilon.id), "Online · Direct connection");
    EXPECT_EQ(status(), "Choose a Mac.");
    EXPECT_TRUE(state().hasResolvedHostAvailability.value());

    // Each control plane was asked for its hosts with the account's token.
    for (const auto *host : {&alpha, &beta, &gamma, &epsilon}) {
        const auto asked = host->requestsFor("/tolvan-remote/hosts");
        ASSERT_EQ(asked.size(), 1u) << host->name;
        EXPECT_EQ(asked[0].header("X-Account-Token"), "account-id-token") << host->name;
    }
}

// A Mac that did not answer on its public route is offered for the direct route only while it
// listens for direct peers, else it reads as offline; one that says its public route does not
// answer is not asked there. When the availability cannot be read, every Mac is offered.
TEST_F(Directory, AMacThatDoesNotListenIsOfflineAndOneWithoutAPublicRouteIsNotAsked) {
    auto &alpha = addHost(1, "Alpha");
    const auto beta = addHostThatIsDown(2, "Beta");
    const auto gamma = addHostThatIsDown(3, "Gamma");
    auto &delta = addHost(4, "Delta");
    directAvailability = DirectAvailability{{beta, {}}, {delta.id, {false}}};
    signInEmpty();
    refresh(false);

    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta", "Delta"}));
    EXPECT_EQ(offline(), std::vector<std::string>{"Gamma"});
    EXPECT_EQ(model->hostStatusText(alpha.id), "Online");
    EXPECT_EQ(model->hostStatusText(beta), "Online · Direct connection");
    EXPECT_EQ(model->hostStatusText(delta.id), "Online · Direct connection");
    EXPECT_EQ(model->hostStatusText(gamma), "Offline");
    EXPECT_TRUE(delta.requestsFor("/tolvan-remote/hosts").empty()) << "asked on a route it said does not answer";
    model->selectHost(gamma);
    EXPECT_EQ(state().selectedHostID.value(), std::nullopt);
    EXPECT_EQ(status(), "Gamma is offline.");

    directAvailability.reset();
    refresh();
    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta", "Delta", "Gamma"}));
    EXPECT_EQ(model->hostStatusText(delta.id), "Online");
}

// The database may not answer the read of the availability: the Macs that answer on their public
// route are listed without waiting for it; only one that did not answer waits for it (the read
// ends after the signalling store's 10 s), then is offered for the direct route.
TEST_F(Directory, AnUnansweredAvailabilityReadHoldsBackOnlyTheMacsThatDidNotAnswer) {
    auto &alpha = addHost(1, "Alpha");
    signInEmpty();
    availabilityUnanswered = true;
    refresh(false);
    EXPECT_EQ(online(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(probesOf(alpha), 1u);

    addHostThatIsDown(2, "Beta");
    Running run(model->refreshHosts(true));
    async::runUntil([&] { return probesOf(alpha) == 2u; });
    clock.drain();
    EXPECT_FALSE(run.done()) << "listed before the availability was read";
    clock.advance(10s);
    async::runUntil([&] { return run.done(); });
    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(Directory, ProbesRunAtOnceAndEqualNamesKeepTheOrderTheyAnswerIn) {
    auto &upper = addHost(1, "Alpha");
    upper.delay = 2s;
    auto &beta = addHost(2, "beta");
    beta.delay = 1s;
    auto &lower = addHost(3, "alpha");
    signInEmpty();
    Running run(model->refreshHosts(true));
    async::runUntil([&] {
        return upper.server.requests().size() == 1 && beta.server.requests().size() == 1 &&
               lower.server.requests().size() == 1;
    });
    EXPECT_FALSE(run.done()) << "every host is asked before any has answered";
    async::runUntil([&] { return answered(lower); });
    clock.advance(2s);
    async::runUntil([&] { return run.done(); });
    EXPECT_EQ(online(), (std::vector<std::string>{"alpha", "Alpha", "beta"}));
}

TEST_F(Directory, AFailedListingHoldsAutomaticRefreshesForAnHourAndThenRetriesOnce) {
    auto &alpha = addHost(1, "Alpha");
    signIn();  // the directory lists Alpha
    ASSERT_EQ(online(), std::vector<std::string>{"Alpha"});
    ASSERT_EQ(listings, 1);

    listingStatus = 403;
    refresh(false);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(state().directoryError.value(), "Could not refresh Macs from Firebase. Press Retry to try again.");
    EXPECT_EQ(status(), "Could not refresh Macs from Firebase. Press Retry to try again.");
    EXPECT_EQ(online(), std::vector<std::string>{"Alpha"}) << "availability goes on from the last listing";
    EXPECT_EQ(alpha.requestsFor("/tolvan-remote/hosts").size(), 2u);

    clock.advance(30min);
    refresh(false);
    EXPECT_EQ(listings, 2) << "held";
    refresh(true);  // the user's Retry: runs, fails, and holds for an hour from now
    EXPECT_EQ(listings, 3);

    clock.advance(30min + 1s);
    EXPECT_EQ(listings, 3) << "the first failure's retry was replaced";
    refresh(false);
    EXPECT_EQ(listings, 3);

    listingStatus = 200;
    clock.advance(30min - 1s);
    async::runUntil([&] { return listings == 4 && status() == "Selected Alpha."; });
    EXPECT_EQ(state().directoryError.value(), std::nullopt);
    EXPECT_EQ(state().nextDirectoryRetryAt, std::nullopt);
    EXPECT_EQ(status(), "Selected Alpha.");
    refresh(false);
    EXPECT_EQ(listings, 5) << "no hold after a good listing";
    clock.advance(2h);
    EXPECT_EQ(listings, 5) << "and no retry left waiting";
}

TEST_F(Directory, APairedMacIsAskedForItsHealthOnlyAndKeepsItsNameBetweenReloads) {
    auto &alpha = addHost(1, "Alpha");
    auto &pia = addPairedMac(7, "Pia");
    addPairedMac(8, "Incoming", "incoming");
    pairedMacs.push_back(pairRecord(testUuid(9), "No endpoint", std::nullopt));
    pairedMacs.push_back(pairRecord(testUuid(10), "Plain", "http://127.0.0.1:1"));
    pairedMacs.push_back(pairRecord(alpha.id, "Alpha as paired", "https://127.0.0.1:2"));
    model->setExcludedHostID(kThisMac);
    model->setMacHostCredential("this-mac-credential");
    signIn();

    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Pia"}));
    EXPECT_EQ(state().pairedHostEndpoints.size(), 1u);
    EXPECT_EQ(state().pairedHostEndpoints.at(pia.id), protocol::Url::parse(pia.url()));
    const auto *shownPia = shown(pia.id);
    EXPECT_EQ(shownPia->lastSeenAt,
              ServiceDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wallTime())));
    EXPECT_EQ(shownPia->isBusy, std::nullopt);
    EXPECT_EQ(pia.requestsFor("/tolvan-remote/health").size(), 1u);
    EXPECT_TRUE(pia.requestsFor("/tolvan-remote/hosts").empty()) << "another account's Mac gets no token of this one";
    EXPECT_TRUE(alpha.requestsFor("/tolvan-remote/health").empty()) << "a directory Mac stays a directory Mac";
    const auto pairing = std::find_if(accountService.requests().begin(), accountService.requests().end(),
                                      [](const CapturedRequest &r) { return r.target.endsWith("/pairing"); });
    ASSERT_NE(pairing, accountService.requests().end());
    EXPECT_EQ(pairing->header("X-Host-Credential"), "this-mac-credential");

    // The dashboard's own refreshes keep the paired Macs of the last reload, by the name shown.
    pia.health = 503;
    availability(false);
    EXPECT_EQ(offline(), std::vector<std::string>{"Pia"});
    EXPECT_EQ(model->hostStatusText(pia.id), "Offline");
    parts().hostAvailability.set({});
    availability(false);
    EXPECT_EQ(offline(), std::vector<std::string>{"Mac"}) << "a paired Mac never shown before";
}

TEST_F(Directory, ThisComputersOwnHostIsNeverOffered) {
    addHost(1, "Alpha");
    auto &self = addHost(0x99, "This Mac");
    addHost(2, "Beta");
    signIn();
    model->selectHost(self.id);
    ASSERT_EQ(state().selectedHostID.value(), self.id);
    model->setExcludedHostID(self.id);
    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(state().selectedHostID.value(), std::nullopt);
    refresh();
    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(self.requestsFor("/tolvan-remote/hosts").size() == 1u) << "asked only before it was known as this Mac";
    // Not even for the direct route, where every other Mac that does not answer is offered.
    self.listsItself = false;
    refresh();
    EXPECT_EQ(online(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(offline().empty());
}

TEST_F(Directory, ABusyRefusalHoldsUntilTheMacSaysItIsFree) {
    auto &alpha = addHost(1, "Alpha");
    const auto down = addHostThatIsDown(2, "Beta");
    signIn();
    model->selectHost(alpha.id);
    for (const auto &id : {alpha.id, down}) {
        parts().busyFromRejectedConnectIDs.insert(id);
        parts().busyHostIDs.modify([&](auto &ids) { ids.insert(id); });
    }
    parts().connectionError.set(kBusyText);
    alpha.busy = std::nullopt;  // no flag: nothing is cleared
    refresh();
    EXPECT_EQ(state().busyHostIDs.value(), (std::set{alpha.id, down}));
    EXPECT_EQ(error(), kBusyText);
    EXPECT_FALSE(model->canConnect());

    alpha.busy = false;
    refresh();
    EXPECT_EQ(state().busyHostIDs.value(), std::set{down}) << "a Mac that did not answer stays held";
    EXPECT_EQ(error(), std::nullopt) << "the busy text goes with the selected Mac's busy mark";
    EXPECT_TRUE(model->canConnect());

    listed.pop_back();  // Beta leaves the directory
    refresh();
    EXPECT_TRUE(state().busyHostIDs.value().empty());
    EXPECT_TRUE(state().busyFromRejectedConnectIDs.empty());
}

TEST_F(Directory, OneOnlineMacIsSelectedAndNoneSaysSo) {
    auto &alpha = addHost(1, "Alpha");
    signIn();
    EXPECT_EQ(state().selectedHostID.value(), alpha.id);
    EXPECT_EQ(status(), "Selected Alpha.");
    alpha.listsItself = false;
    refresh();
    EXPECT_EQ(state().selectedHostID.value(), alpha.id) << "still offered, for the direct route";
    listed.pop_back();  // Alpha leaves the directory
    refresh();
    EXPECT_EQ(state().selectedHostID.value(), std::nullopt) << "a selection that is not online goes";
    EXPECT_EQ(status(), "No Macs found.");
}

TEST_F(Directory, AWantedConnectionKeepsItsSelectionAndStatus) {
    auto &alpha = addHost(1, "Alpha");
    signIn();
    parts().desiredHost = *shown(alpha.id);
    parts().statusMessage.set(QStringLiteral("Connecting to Alpha…"));
    alpha.listsItself = false;
    refresh();
    EXPECT_EQ(state().selectedHostID.value(), alpha.id);
    EXPECT_EQ(status(), "Connecting to Alpha…");
    EXPECT_EQ(model->hostStatusText(alpha.id), "Online · Direct connection");
    parts().desiredHost.reset();
}

TEST_F(Directory, NothingIsPublishedForAUserWhoSignedOutMeanwhile) {
    auto &alpha = addHost(1, "Alpha");
    signInEmpty();
    alpha.delay = 5s;
    Running run(model->refreshHosts(true));
    async::runUntil([&] { return alpha.server.requests().size() == 1; });
    parts().authenticatedUserID = "user-2";
    clock.advance(5s);
    async::runUntil([&] { return run.done(); });
    EXPECT_TRUE(online().empty());
    const int before = listings;
    alpha.delay = 0s;
    user.id = "user-2";
    refresh();
    EXPECT_EQ(listings, before + 1) << "the next refresh has its turn";
}

// A directory refresh holds isRefreshingHosts while it runs; one asked meanwhile, forced or not,
// returns at once and lists nothing, so that no caller (a connection opened from a row) waits
// behind a refresh under way. Once it has ended the next one runs.
TEST_F(Directory, ARefreshAskedWhileOneRunsReturnsAtOnce) {
    auto &alpha = signInWithASlowHost();
    const auto listingsBefore = listings;
    const auto probesBefore = probesOf(alpha);
    std::vector<bool> refreshing;
    const auto watched = state().isRefreshingHosts.observe([&](bool next) { refreshing.push_back(next); });
    Running running(model->refreshHosts(false));
    async::runUntil([&] { return probesOf(alpha) == probesBefore + 1 || running.done(); });
    ASSERT_FALSE(running.done());
    EXPECT_TRUE(state().isRefreshingHosts.value());
    for (const bool force : {false, true}) {
        Running asked(model->refreshHosts(force));
        EXPECT_TRUE(asked.done()) << "force " << force;
    }
    clock.advance(2s);
    async::runUntil([&] { return running.done(); });
    EXPECT_EQ(listings, listingsBefore + 1);
    EXPECT_EQ(refreshing, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(online(), std::vector<std::string>{"Alpha"});
    refresh(false, [&] { return probesOf(alpha) == probesBefore + 2; }, 2s);
    EXPECT_EQ(listings, listingsBefore + 2) << "the next refresh runs";
}

// Runs the main loop until `condition` holds or a second of real time has gone; whether it held.
bool withinASecond(const std::function<bool()> &condition) {
    QElapsedTimer waited;
    waited.start();
    while (!condition() && waited.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// The views' periodic pass and the directory refresh share the guard: a refresh asked while a
// pass probes returns at once (the pass publishes), and a pass that comes due while a refresh
// runs skips its turn.
TEST_F(Directory, ThePeriodicPassAndTheDirectoryRefreshNeverOverlap) {
    auto &alpha = signInWithASlowHost();
    const auto probes = [&] { return probesOf(alpha); };
    const auto probesBefore = probes();
    const auto listingsBefore = listings;
    auto held = model->holdAvailabilityRefresh(AvailabilityHold::signedIn);
    ASSERT_TRUE(withinASecond([&] { return probes() == probesBefore + 1; })) << "the pass probes Alpha";
    EXPECT_TRUE(state().isRefreshingHosts.value());
    Running asked(model->refreshHosts(true));
    EXPECT_TRUE(asked.done()) << "it waits for no pass";
    clock.advance(2s);
    ASSERT_TRUE(withinASecond([&] { return !state().isRefreshingHosts.value(); }));
    EXPECT_EQ(listings, listingsBefore);
    EXPECT_EQ(online(), std::vector<std::string>{"Alpha"});

    alpha.delay = 10s;
    Running running(model->refreshHosts(true));
    ASSERT_TRUE(withinASecond([&] { return probes() == probesBefore + 2; }));
    clock.advance(AvailabilityRefreshLoop::interval);  // the next pass comes due
    clock.drain();
    EXPECT_EQ(probes(), probesBefore + 2) << "it skips while the refresh runs";
    clock.advance(5s);
    async::runUntil([&] { return running.done(); });
    EXPECT_EQ(listings, listingsBefore + 1);
    alpha.delay = 0s;
    clock.advance(AvailabilityRefreshLoop::interval);
    EXPECT_TRUE(withinASecond([&] { return probes() == probesBefore + 3; })) << "the passes go on";
    held = {};
    clock.advance(10s);
}

TEST_F(Directory, RecheckingABusyMacTriesToConnectAgain) {
    auto &alpha = addHost(1, "Alpha");
    signIn();
    model->recheckBusyHost();
    EXPECT_EQ(state().connectTask, nullptr) << "a Mac that is not busy has nothing to recheck";
    parts().busyFromRejectedConnectIDs.insert(alpha.id);
    parts().busyHostIDs.set({alpha.id});
    parts().connectionError.set(kBusyText);
    model->recheckBusyHost();
    EXPECT_TRUE(state().busyHostIDs.value().empty());
    EXPECT_TRUE(state().busyFromRejectedConnectIDs.empty());
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_TRUE(state().connectTask);
    EXPECT_EQ(state().desiredHost->hostDeviceId, alpha.id);
    disconnect();
}

// MARK: the picker's queries

struct ConnectCase {
    const char *name;
    std::optional<std::uint8_t> selected;
    bool busy;
    HostConnectionState connection;
    bool expected;
};
class CanConnect : public SessionTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(CanConnect, NeedsAFreeOnlineSelectionAndNoConnectionUnderWay) {
    const auto &c = GetParam();
    signIn();
    parts().hostAvailability.set({{onlineHost(1, "Alpha")}, {onlineHost(2, "Beta")}});
    parts().selectedHostID.set(c.selected ? std::optional(testUuid(*c.selected)) : std::nullopt);
    if (c.busy) parts().busyHostIDs.set({testUuid(1)});
    parts().connectionState.set(c.connection);
    EXPECT_EQ(model->canConnect(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, CanConnect,
    testing::Values(ConnectCase{"FreeAndOffline", 1, false, HostConnectionState::offline(), true},
                    ConnectCase{"WhileConnected", 1, false, HostConnectionState::connected(), true},
                    ConnectCase{"AfterTheLoopEnded", 1, false,
                                HostConnectionState::disconnected(protocol::SessionError::transportFailed), true},
                    ConnectCase{"WhileConnecting", 1, false, HostConnectionState::connecting(), false},
                    ConnectCase{"WhileReconnecting", 1, false, HostConnectionState::reconnecting(3), false},
                    ConnectCase{"Busy", 1, true, HostConnectionState::offline(), false},
                    ConnectCase{"SelectedButOffline", 2, false, HostConnectionState::offline(), false},
                    ConnectCase{"NothingSelected", std::nullopt, false, HostConnectionState::offline(), false}),
    [](const auto &info) { return std::string(info.param.name); });

class StatusTexts : public SessionTest {};

TEST_F(StatusTexts, FollowTheirRulesInOrder) {
    signIn();
    parts().hostAvailability.set({{onlineHost(1, "Alpha"), onlineHost(2, "Beta"), onlineHost(3, "Gamma")},
                                  {onlineHost(4, "Delta")}});
    parts().publiclyReachableHostIDs.set({testUuid(1), testUuid(3)});
    parts().busyHostIDs.set({testUuid(3), testUuid(4)});
    EXPECT_EQ(model->hostStatusText(testUuid(1)), "Online");
    EXPECT_EQ(model->hostStatusText(testUuid(2)), "Online · Direct connection");
    EXPECT_EQ(model->hostStatusText(testUuid(3)), "Mac busy · In use on another device");
    EXPECT_EQ(model->hostStatusText(testUuid(4)), "Mac busy · In use on another device") << "busy comes first";
    EXPECT_EQ(model->hostStatusText(testUuid(5)), "Offline");
}

}  // namespace
}  // namespace tolvan::controller
