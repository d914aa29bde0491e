// The realtime database half of the cloud in process, on a loopback HTTP server of the test's own
// and virtual time: tokens, the data the service takes, conditional writes, each user's bounds,
// each address's bounds, the life of documents, and accounts that try to take what the others
// need. Clients come from addresses of their own in 127.0.0.0/8 where the address counts.
#include "RealtimeDatabaseService.h"

#include "SqliteDatabase.h"
#include "TokenSigner.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "httpd/HttpServer.h"
#include "httpd/testing/DescriptorLimit.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/RawConnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace tolvan::cloud {
namespace {

using namespace std::chrono_literals;
using httpd::testing::HttpReply;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::RawConnection;
using Json = nlohmann::json;
// One event of a stream: its type and its data.
struct Event {
    std::string type;
    std::string data;
};

constexpr const char *kIssuer = "https://issuer.example/test-project";
constexpr const char *kAudience = "test-project";
constexpr const char *kDocument = "0f8e2d4c-6b1a-4c3e-9f7d-5a2b1c0e9d8f";

// The lower-case UUID of document `n`.
std::string documentId(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "0f8e2d4c-6b1a-4c3e-9f7d-%012x", n);
    return id;
}

std::string documentPath(const std::string &uid, const std::string &id) {
    return "/realtimedb/directSessions/" + uid + "/" + id + ".json";
}

// Runs `client` on a thread of its own while the main loop serves it.
template <class Client>
auto asClient(Client client) {
    using Result = decltype(client());
    std::atomic<bool> done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::thread thread([&] {
        try {
            if constexpr (std::is_void_v<Result>) {
                client();
            } else {
                result.emplace(client());
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);  // wakes the loop
    });
    const bool finished = async::eventually([&] { return done.load(); }, 30s);
    thread.join();  // every wait of the client ends on its own within seconds
    EXPECT_TRUE(finished) << "the client's requests took more than 30 s";
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// An event stream of the service, read on client threads. Its events are the service's own, an
// "event:" and one "data:" line each.
class EventStream {
public:
    EventStream(std::uint16_t port, const std::string &path, const std::string &source = {})
        : m_connection(std::make_unique<RawConnection>(port, RawConnection::Options{.sourceAddress = source})) {
        m_connection->send("GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    }
    // Reads until `count` events other than keep-alives have come, the stream ends, the service
    // answers with a refusal or 5 s pass.
    const std::vector<Event> &readUntil(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (m_events.size() < count && !m_connection->closedByPeer() && (m_status == 0 || m_status == 200) &&
               std::chrono::steady_clock::now() < until) {
            const auto bytes = m_connection->receiveSome(256 * 1024, 100ms);
            if (!bytes) continue;
            m_received += *bytes;
            if (m_status == 0) {
                const auto end = m_received.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                m_status = std::stoi(m_received.substr(9, 3));
                m_read = end + 4;
            }
            // An event ends at the first blank line after where the last one ended.
            const auto scanFrom = [&] { return std::max(m_read, m_scanned > 0 ? m_scanned - 1 : 0); };
            for (auto end = m_received.find("\n\n", scanFrom()); end != std::string::npos;
                 end = m_received.find("\n\n", m_read)) {
                const auto line = m_received.find('\n', m_read);
                Event event{m_received.substr(m_read + 7, line - m_read - 7), m_received.substr(line + 7, end - line - 7)};
                m_bytes += event.data.size();
                if (event.type != "keep-alive") m_events.push_back(std::move(event));
                m_read = end + 2;
            }
            m_received.erase(0, m_read);
            m_read = 0;
            m_scanned = m_received.size();
        }
        return m_events;
    }
    int status() const { return m_status; }
    // The data bytes of every event so far.
    std::size_t dataBytes() const { return m_bytes; }
    const std::vector<Event> &events() const { return m_events; }

private:
    std::unique_ptr<RawConnection> m_connection;
    std::string m_received;
    std::size_t m_read = 0;     // where the next event begins
    std::size_t m_scanned = 0;  // what was looked through for its end
    std::vector<Event> m_events;
    std::size_t m_bytes = 0;
    int m_status = 0;
};

Json dataOf(const Event &event) { return Json::parse(event.data); }

class RealtimeDatabaseServiceTest : public testing::Test {
protected:
    RealtimeDatabaseServiceTest() { start(); }

    void start() {
        service = std::make_unique<RealtimeDatabaseService>(
            dir.path(), RealtimeDatabaseService::Settings{.issuer = kIssuer, .audience = kAudience}, clock);
        httpd::HttpLimits limits;
        limits.maxBodyBytes = 128 * 1024;  // the cloud's
        server = std::make_unique<httpd::HttpServer>(
            [this](const httpd::HttpRequest &request, httpd::HttpResponder responder) { service->handle(request, responder); },
            limits);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        port = server->serverPort();
    }
    void restart() {
        server.reset();
        service.reset();
        start();
    }

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.wallTime().time_since_epoch()).count();
    }
    std::string token(const std::string &uid, std::int64_t lifetime = 3600, const std::string &issuer = kIssuer,
                      const std::string &audience = kAudience) const {
        return keys.sign({{"iss", issuer}, {"aud", audience}, {"sub", uid}, {"iat", nowSeconds() - 10},
                          {"exp", nowSeconds() + lifetime}})
            .toStdString();
    }
    std::string authed(const std::string &path, const std::string &uid, const std::string &query = {}) const {
        return path + "?auth=" + token(uid) + query;
    }
    HttpReply call(const std::string &method, const std::string &target, const std::string &body = {},
                   const std::map<std::string, std::string> &headers = {}) {
        return asClient([&] { return LoopbackHttpClient(port).request(method, target, headers, body); });
    }
    HttpReply put(const std::string &uid, const std::string &id, const Json &value) {
        return call("PUT", authed(documentPath(uid, id), uid), value.dump());
    }
    // A signalling document of `fields` that expires `life` from now.
    Json signal(Json fields, std::chrono::milliseconds life = 60s) const {
        fields["expiresAt"] = double(nowMs() + life.count());
        return fields;
    }
    std::int64_t nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallTime().time_since_epoch()).count();
    }
    Json get(const std::string &uid, const std::string &id = {}) {
        const auto path = id.empty() ? "/realtimedb/directSessions/" + uid + ".json" : documentPath(uid, id);
        return call("GET", authed(path, uid)).json();
    }
    std::unique_ptr<EventStream> watch(const std::string &uid, const std::string &below = {},
                                       const std::string &source = {}) {
        const std::string path = "/realtimedb/directSessions/" + uid + (below.empty() ? "" : "/" + below) + ".json";
        return asClient([&] { return std::make_unique<EventStream>(port, authed(path, uid), source); });
    }
    // Reads on a client thread until the stream has `count` events; how many it has.
    std::size_t readUntil(EventStream &stream, std::size_t count) {
        return asClient([&] { return stream.readUntil(count).size(); });
    }
    static std::string errorOf(const HttpReply &reply) {
        const auto body = reply.json();
        return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
    }

    QTemporaryDir dir;
    async::ManualClock clock;
    std::unique_ptr<RealtimeDatabaseService> service;
    std::unique_ptr<httpd::HttpServer> server;
    TokenSigner keys{dir.path()};  // the service has made the key by now
    std::uint16_t port = 0;
};

TEST_F(RealtimeDatabaseServiceTest, TokensAreTakenUntilTheirExpiryFromTheirOwnIssuerForTheirOwnAudience) {
    const Json offer = signal({{"state", "offered"}});
    const struct {
        const char *what;
        std::string token;
        int status;
        std::string text;
    } cases[] = {
        {"expiring a second from now", token("alice", 1), 200, ""},
        {"expiring this second", token("alice", 0), 401, "Auth token is expired"},
        {"expired", token("alice", -60), 401, "Auth token is expired"},
        {"of another issuer", token("alice", 3600, "https://issuer.example/other"), 401, "Could not parse auth token."},
        {"for another audience", token("alice", 3600, kIssuer, "other-project"), 401, "Could not parse auth token."},
        {"not a token at all", "a.b.c", 401, "Could not parse auth token."},
    };
    for (const auto &c : cases) {
        const auto reply = call("PUT", documentPath("alice", kDocument) + "?auth=" + c.token, offer.dump());
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(errorOf(reply), c.text) << c.what;
    }
}

// What the service itself refuses, before any rule, as it answers: 400 with its own texts, and the
// tree as it was.
TEST_F(RealtimeDatabaseServiceTest, DataTheServiceDoesNotTakeIsRefusedAsTheServiceRefusesIt) {
    const Json offer = signal({{"state", "offered"}});
    ASSERT_EQ(put("alice", kDocument, offer).status, 200);
    const auto keyAt = [](const char *place) {
        return std::string("Invalid data; couldn't parse key beginning at ") + place +
               ". Key value can't be empty or contain $ # [ ] / or .";
    };
    const std::string badData = "Invalid data; couldn't parse JSON object, array, or value.";
    const std::string badUpdate = "Invalid data; couldn't parse JSON object. Are you sending a JSON object with valid key names?";
    std::string deep = "1";
    for (int i = 0; i < 30; ++i) deep = "{\"k\":" + deep + "}";
    const struct {
        const char *what;
        const char *method;
        std::string body;
        std::string text;
    } cases[] = {
        {"a key with a dot", "PUT", R"({"state":"x","a.b":1})", keyAt("1:14")},
        {"a key with a slash", "PUT", "{\n  \"state\": {\"a/b\": 1}\n}", keyAt("2:13")},
        {"a key ending in a slash", "PUT", R"({"state":{"x/":1}})", keyAt("1:11")},
        {"a key beginning with a slash", "PUT", R"({"/x":1})", keyAt("1:2")},
        {"a key with a dollar", "PUT", R"({"$x":1})", keyAt("1:2")},
        {"a key with brackets", "PUT", R"({"[x]":1})", keyAt("1:2")},
        {"a key with a hash", "PUT", R"({"x#":1})", keyAt("1:2")},
        {"a key with a control character", "PUT", R"({"x\u0001":1})", keyAt("1:2")},
        {"an empty key", "PUT", R"({"":1})", keyAt("1:2")},
        {"a key of 769 bytes", "PUT", "{\"" + std::string(769, 'k') + "\":1}", keyAt("1:2")},
        {"a key after a text with a brace", "PUT", R"({"offer":"{\"a.b\"","é":{"x.y":1}})", keyAt("1:26")},
        {"data nested deeper than the database goes", "PUT", deep, badData},
        {"no JSON", "PUT", "{offer", badData},
        {"no data", "PUT", "", "No data supplied."},
        {"an update that is no object", "PATCH", "[1]", badUpdate},
        {"an update of a path with a dot", "PATCH", R"({"a.b":1})", badUpdate},
        {"an update of the place itself", "PATCH", R"({"/":1})", badUpdate},
        {"an update whose value has a bad key", "PATCH", R"({"state/x":{"a#":1}})", keyAt("1:13")},
        {"an update whose value has a key beginning with a slash", "PATCH", R"({"state":{"/x":1}})", keyAt("1:11")},
    };
    for (const auto &c : cases) {
        const auto reply = call(c.method, authed(documentPath("alice", kDocument), "alice"), c.body);
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_EQ(errorOf(reply), c.text) << c.what;
    }
    EXPECT_EQ(get("alice", kDocument), offer);

    // Keys of 768 bytes, and update paths with slashes, are the service's own.
    EXPECT_EQ(put("alice", kDocument, signal({{std::string(768, 'k'), 1}})).status, 200);
    EXPECT_EQ(call("PATCH", authed(documentPath("alice", kDocument), "alice"), R"({"hostCandidates/7c1d9e2f-3a4b-4c5d-8e6f-0a1b2c3d4e5f":{"sdp":"c"}})")
                  .status,
              200);
}

TEST_F(RealtimeDatabaseServiceTest, AWriteWithAStaleETagIsRefusedWithTheCurrentValue) {
    const auto target = authed(documentPath("alice", kDocument), "alice");
    const auto state = [&](const char *value) { return signal({{"state", value}}).dump(); };
    // No value yet: only a writer that has seen none may write.
    EXPECT_EQ(call("GET", target, {}, {{"X-Firebase-ETag", "true"}}).headers["etag"], "null_etag");
    const auto created = call("PUT", target, state("offered"), {{"if-match", "null_etag"}});
    ASSERT_EQ(created.status, 200);
    const auto seen = created.headers.at("etag");
    EXPECT_EQ(call("GET", target, {}, {{"X-Firebase-ETag", "true"}}).headers["etag"], seen);
    EXPECT_EQ(call("PUT", target, state("x"), {{"if-match", "null_etag"}}).status, 412);

    const auto answered = state("answered");
    ASSERT_EQ(call("PUT", target, answered, {{"if-match", seen}}).status, 200);
    const auto stale = call("PUT", target, state("connected"), {{"if-match", seen}});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.json(), Json::parse(answered));
    EXPECT_EQ(stale.headers.at("etag"), call("GET", target, {}, {{"X-Firebase-ETag", "true"}}).headers["etag"]);
    EXPECT_EQ(call("DELETE", target, {}, {{"if-match", seen}}).status, 412);
    EXPECT_EQ(get("alice", kDocument), Json::parse(answered));
    // The tree's tag is that of its text, as the service gives it back.
    const auto tree = call("GET", authed("/realtimedb/directSessions/alice.json", "alice"), {}, {{"X-Firebase-ETag", "true"}});
    EXPECT_EQ(tree.body, (Json{{kDocument, Json::parse(answered)}}.dump()));
    EXPECT_EQ(call("PUT", authed("/realtimedb/directSessions/alice.json", "alice"), tree.body,
                   {{"if-match", tree.headers.at("etag")}})
                  .status,
              200);

    // Conditions the service does not take.
    EXPECT_EQ(call("PATCH", target, R"({"state":"x"})", {{"if-match", seen}}).status, 400);
    EXPECT_EQ(call("PUT", target + "&print=silent", state("x"), {{"if-match", stale.headers.at("etag")}}).status, 400);
    EXPECT_EQ(get("alice", kDocument), Json::parse(answered));
}

TEST_F(RealtimeDatabaseServiceTest, AUsersDocumentsAreBoundedInNumberAndSize) {
    const auto limits = RealtimeDocuments::Limits{};
    for (std::size_t i = 0; i < limits.maxDocumentsPerUser; ++i) {
        ASSERT_EQ(put("alice", documentId(int(i)), signal({{"state", "offered"}})).status, 200) << i;
    }
    const auto more = put("alice", documentId(1000), signal({{"state", "offered"}}));
    EXPECT_EQ(more.status, 507);
    EXPECT_EQ(errorOf(more), RealtimeDatabaseService::kFullText) << "the text a direct connection shows for it";
    EXPECT_EQ(get("alice").size(), limits.maxDocumentsPerUser);
    EXPECT_EQ(put("alice", documentId(3), signal({{"state", "answered"}})).status, 200)
        << "the documents it holds still change";
    EXPECT_EQ(put("bob", documentId(1000), signal({{"state", "offered"}})).status, 200) << "another user is not counted";

    // A document of the most bytes allowed, its stored form counted, and one byte more.
    const Json empty = signal({{"offer", ""}});
    Json largest = empty;
    largest["offer"] = std::string(limits.maxDocumentBytes - empty.dump().size(), 'x');
    ASSERT_EQ(largest.dump().size(), limits.maxDocumentBytes);
    EXPECT_EQ(put("bob", kDocument, largest).status, 200);
    Json oneMore = largest;
    oneMore["offer"] = largest["offer"].get<std::string>() + "x";
    for (const auto &[what, tooLarge] :
         {std::pair{"one byte more", put("bob", kDocument, oneMore)},
          std::pair{"a field more", call("PATCH", authed(documentPath("bob", kDocument), "bob"), R"({"state":"x"})")}}) {
        EXPECT_EQ(tooLarge.status, 401) << what;
        EXPECT_EQ(errorOf(tooLarge), "Permission denied") << what;
    }
    EXPECT_EQ(get("bob", kDocument), largest);
}

// Nothing the rules take stays for ever: a document needs an "expiresAt" no further ahead than the
// longest life there is, and goes when it comes, watched or not, over a restart too.
TEST_F(RealtimeDatabaseServiceTest, ADocumentsExpiryAloneDecidesWhenItGoes) {
    const auto longest = RealtimeDocuments::Limits{}.maxLife.count();
    const struct {
        const char *what;
        Json expiresAt;
        int status;
    } cases[] = {
        {"no expiry", nullptr, 401},
        {"an expiry that is no number", "tomorrow", 401},
        {"an expiry for ever", 9e18, 401},
        {"an expiry a millisecond past the longest life", double(nowMs() + longest + 1), 401},
        {"an expiry at the longest life", double(nowMs() + longest), 200},
        {"an expiry a minute away", double(nowMs() + 60'000), 200},
    };
    for (const auto &c : cases) {
        Json document{{"state", "offered"}};
        if (!c.expiresAt.is_null()) document["expiresAt"] = c.expiresAt;
        const auto reply = put("alice", documentId(c.status == 200 ? 1 + int(&c - cases) : 0), document);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(errorOf(reply), c.status == 200 ? "" : "Permission denied") << c.what;
    }
    // An update that would leave a document without its expiry, or one too far, is refused too.
    const auto target = authed(documentPath("alice", documentId(6)), "alice");
    EXPECT_EQ(call("PATCH", target, R"({"expiresAt":null})").status, 401);
    EXPECT_EQ(call("PATCH", target, Json{{"expiresAt", 9e18}}.dump()).status, 401);
    EXPECT_EQ(call("PATCH", authed(documentPath("alice", documentId(9)), "alice"), R"({"state":"connected"})").status, 401)
        << "a document made by an update has no expiry";

    auto root = watch("alice");
    auto watched = watch("alice", documentId(6));
    ASSERT_EQ(readUntil(*root, 1), 1u);
    ASSERT_EQ(readUntil(*watched, 1), 1u);
    clock.advance(std::chrono::milliseconds(60'000 - 1));
    EXPECT_EQ(get("alice").size(), 2u) << "none has expired";
    // The minute's document goes at its expiry though a stream watches it, and both streams hear it.
    clock.advance(1ms);
    EXPECT_EQ(get("alice").size(), 1u);
    ASSERT_EQ(readUntil(*root, 2), 2u);
    EXPECT_EQ(dataOf(root->events()[1]), Json::parse(R"({"path":"/)" + documentId(6) + R"(","data":null})"));
    ASSERT_EQ(readUntil(*watched, 2), 2u);
    EXPECT_EQ(dataOf(watched->events()[1]), Json::parse(R"({"path":"/","data":null})"));

    // A restart holds nothing back, and nobody asking is needed: the sweep finds it.
    restart();
    root = watch("alice");
    ASSERT_EQ(readUntil(*root, 1), 1u);
    clock.advance(std::chrono::milliseconds(longest - 60'000) + RealtimeDatabaseService::Settings{}.expirySweep);
    ASSERT_EQ(readUntil(*root, 2), 2u) << "the stream heard the last document go";
    EXPECT_EQ(dataOf(root->events()[1]), Json::parse(R"({"path":"/)" + documentId(5) + R"(","data":null})"));
    EXPECT_TRUE(get("alice").is_null());
}

// A user whose every place holds an expired leftover writes a new offer before any sweep.
TEST_F(RealtimeDatabaseServiceTest, ExpiredLeftoversNeverKeepANewOfferOut) {
    const auto limits = RealtimeDocuments::Limits{};
    const Json leftover = signal({{"state", "offered"}}, 175'500ms);
    for (std::size_t i = 0; i < limits.maxDocumentsPerUser; ++i) {
        ASSERT_EQ(put("alice", documentId(int(i)), leftover).status, 200) << i;
    }
    auto root = watch("alice");
    ASSERT_EQ(readUntil(*root, 1), 1u);
    clock.advance(175s);
    clock.advance(900ms);  // expired since 400 ms, and the last sweep came before
    const Json offer = signal({{"state", "offered"}});
    EXPECT_EQ(put("alice", kDocument, offer).status, 200);
    EXPECT_EQ(get("alice"), (Json{{kDocument, offer}}));
    EXPECT_EQ(readUntil(*root, limits.maxDocumentsPerUser + 2), limits.maxDocumentsPerUser + 2)
        << "each removal, then the new offer";
}

// One account filling all it may (its documents of many small members, its streams, writing on
// and on) leaves every other user the service as it was, and no write costs what the others hold.
TEST_F(RealtimeDatabaseServiceTest, OneAccountAtItsBoundsDoesNotSlowTheOthers) {
    const auto limits = RealtimeDocuments::Limits{};
    Json members = Json::object();
    for (int i = 0; i < 4'500; ++i) members["m" + std::to_string(i)] = i;
    const Json document = signal({{"state", members}}, 180s);
    ASSERT_LT(document.dump().size(), limits.maxDocumentBytes);
    for (std::size_t i = 0; i < limits.maxDocumentsPerUser; ++i) {
        ASSERT_EQ(put("mallory", documentId(int(i)), document).status, 200) << i;
    }
    std::vector<std::unique_ptr<EventStream>> streams;
    for (std::size_t i = 0; i < RealtimeDatabaseService::Settings{}.maxStreamsPerUser; ++i) streams.push_back(watch("mallory"));
    for (auto &s : streams) ASSERT_EQ(readUntil(*s, 1), 1u) << "the full tree's snapshot";
    const std::size_t snapshotBytes = streams[0]->dataBytes();

    // Every write of its own is told as the change it is.
    ASSERT_EQ(call("PATCH", authed(documentPath("mallory", documentId(7)), "mallory"), R"({"state/m1":"changed"})").status,
              200);
    for (auto &s : streams) {
        ASSERT_EQ(readUntil(*s, 2), 2u);
        EXPECT_LT(s->dataBytes() - snapshotBytes, 200u);
    }

    // Another user's writes, each heard by a stream of that user's own: the test gives up when they
    // take as long as the cloud took when every write looked at every stream's tree.
    auto bobs = watch("bob", kDocument);
    const auto writes = asClient([&] {
        LoopbackHttpClient client(port);
        const auto until = std::chrono::steady_clock::now() + 20s;
        int written = 0;
        for (int i = 0; i < 100 && std::chrono::steady_clock::now() < until; ++i) {
            written += client.request("PUT", authed(documentPath("bob", kDocument), "bob"), {}, signal({{"n", i}}).dump())
                           .status == 200;
        }
        return written;
    });
    EXPECT_EQ(writes, 100) << "writes done within 20 s";
    EXPECT_EQ(readUntil(*bobs, 101), 101u);
}

// A tree's first snapshot is read a document at a time, each once the client has taken the one
// before; what changes meanwhile comes after it, so that the client's tree ends as the service's.
TEST_F(RealtimeDatabaseServiceTest, ASnapshotGoesAsItsClientTakesItAndChangesMeanwhileComeAfter) {
    const auto limits = RealtimeDocuments::Limits{};
    for (std::size_t i = 0; i < limits.maxDocumentsPerUser; ++i) {
        ASSERT_EQ(put("alice", documentId(int(i)), signal({{"offer", std::string(60'000, char('a' + i % 26))}})).status,
                  200);
    }
    // A client that reads nothing yet: the snapshot cannot all go out.
    auto stream = asClient([&] {
        return std::make_unique<EventStream>(port, authed("/realtimedb/directSessions/alice.json", "alice"));
    });
    ASSERT_EQ(call("PATCH", authed(documentPath("alice", documentId(3)), "alice"), R"({"state":"answered"})").status, 200);
    ASSERT_EQ(call("DELETE", authed(documentPath("alice", documentId(7)), "alice")).status, 200);
    ASSERT_EQ(call("PATCH", authed("/realtimedb/directSessions/alice.json", "alice"),
                   Json{{documentId(8) + "/state", "connected"}, {documentId(9), nullptr}}.dump())
                  .status,
              200);
    ASSERT_EQ(readUntil(*stream, 4), 4u);
    const auto &events = stream->events();
    protocol::RealtimeTree tree;
    for (const auto &event : events) {
        const auto data = dataOf(event);
        const auto path = protocol::splitPath(data["path"].get<std::string>()).value();
        if (event.type == "put") tree.set(path, data["data"]);
        else tree.update(path, data["data"]);
    }
    EXPECT_EQ(events[0].type, "put") << "the snapshot first";
    EXPECT_EQ(tree.root(), get("alice")) << "the client's tree is the service's";
}

// Users that each fill all they may never refuse each other: neither their documents nor their
// streams leave another user without room. Many accounts at one address hold the streams of one
// address; another address does not notice.
TEST_F(RealtimeDatabaseServiceTest, AccountsAtTheirBoundsLeaveTheOthersTheirShare) {
    const auto limits = RealtimeDocuments::Limits{};
    const Json largest = signal({{"offer", std::string(limits.maxDocumentBytes - 40, 'x')}});
    for (const char *user : {"mallory-1", "mallory-2", "mallory-3"}) {
        for (std::size_t i = 0; i < limits.maxDocumentsPerUser; ++i) {
            ASSERT_EQ(put(user, documentId(int(i)), largest).status, 200) << user << " " << i;
        }
    }
    EXPECT_EQ(put("alice", kDocument, signal({{"state", "offered"}})).status, 200);

    const RealtimeDatabaseService::Settings settings;
    ASSERT_TRUE(httpd::testing::raiseDescriptorLimit(4 * settings.maxStreamsPerAddress + 256));
    // Sybils of one address: the address's bound, spread over accounts at their own bounds, and
    // one stream more. Opened and read on one client thread.
    std::vector<std::string> targets;
    for (std::size_t i = 0; i <= settings.maxStreamsPerAddress; ++i) {
        const auto uid = "sybil-" + std::to_string(i / settings.maxStreamsPerUser);
        targets.push_back(authed("/realtimedb/directSessions/" + uid + ".json", uid));
    }
    const auto streams = asClient([&] {
        std::vector<std::unique_ptr<EventStream>> opened;
        for (const auto &target : targets) opened.push_back(std::make_unique<EventStream>(port, target, "127.0.8.1"));
        for (auto &s : opened) s->readUntil(1);
        return opened;
    });
    for (std::size_t i = 0; i < settings.maxStreamsPerAddress; ++i) {
        EXPECT_EQ(streams[i]->status(), 200) << i;
        EXPECT_EQ(streams[i]->events().size(), 1u) << i;
    }
    EXPECT_EQ(streams.back()->status(), 429) << "one past the address's bound";
    auto refused = watch("sybil-100", {}, "127.0.8.1");
    readUntil(*refused, 1);
    EXPECT_EQ(refused->status(), 429) << "a fresh account of the same address";

    // Another address, and another user there.
    auto alices = watch("alice", {}, "127.0.8.2");
    EXPECT_EQ(readUntil(*alices, 1), 1u);
    EXPECT_EQ(alices->status(), 200);
    auto own = watch("sybil-0", {}, "127.0.8.2");
    readUntil(*own, 1);
    EXPECT_EQ(own->status(), 429) << "a user's own streams are bounded wherever they come from";
}

// The rate of one account's writes: a burst, then one a refill; past it refused with the
// service's text, and no other account is slowed.
TEST_F(RealtimeDatabaseServiceTest, AnAccountsWritesAreBoundedInRate) {
    const auto rate = RealtimeDatabaseService::Settings{}.writes;
    const auto target = authed(documentPath("alice", kDocument), "alice");
    const auto write = [&] { return call("PATCH", target, signal({{"state", "offered"}}).dump()).status; };
    for (std::int64_t i = 0; i < rate.capacity; ++i) ASSERT_EQ(write(), 200) << i;
    const auto refused = call("DELETE", target);
    EXPECT_EQ(refused.status, 429) << "one past the burst, whatever the write";
    EXPECT_EQ(errorOf(refused), RealtimeDatabaseService::kTooManyRequests);
    EXPECT_EQ(get("alice", kDocument)["state"], "offered") << "a refused write changes nothing";
    EXPECT_EQ(put("bob", kDocument, signal({{"state", "offered"}})).status, 200) << "another account writes on";

    clock.advance(rate.refill - 1ms);
    EXPECT_EQ(write(), 429);
    clock.advance(1ms);
    EXPECT_EQ(write(), 200) << "a token a refill";
    EXPECT_EQ(write(), 429);
    clock.advance(rate.refill * rate.capacity);
    for (std::int64_t i = 0; i < rate.capacity; ++i) ASSERT_EQ(write(), 200) << "the burst is back " << i;

    // A write brings or stores more: a large document costs a unit more for each whole 8 KiB, and
    // so does a small change to it.
    const Json large = signal({{"offer", std::string(60'000, 'x')}});  // 1 + 7 units
    const auto until = [&](const std::function<int()> &write) {
        std::int64_t written = 0;
        while (written <= rate.capacity && write() == 200) ++written;
        return written;
    };
    EXPECT_EQ(until([&] { return put("carol", kDocument, large).status; }), rate.capacity / 8);
    clock.advance(rate.refill * rate.capacity);
    ASSERT_EQ(put("carol", kDocument, signal({{"offer", std::string(60'000, 'x')}})).status, 200);
    const auto carols = authed(documentPath("carol", kDocument), "carol");
    EXPECT_EQ(until([&] { return call("PATCH", carols, R"({"state":"x"})").status; }), rate.capacity / 8 - 1);
}

// Documents of earlier versions, in a tree.json or in a documents.sqlite without expiries: taken
// over once, each with the longest life at most, so that none of them stays for ever either.
TEST_F(RealtimeDatabaseServiceTest, TheDocumentsOfAnEarlierVersionAreTakenOverWithABoundedLife) {
    server.reset();
    service.reset();
    const auto longest = RealtimeDocuments::Limits{}.maxLife;
    const Json soon{{"state", "offered"}, {"expiresAt", double(nowMs() + 30'000)}};
    const Json tree{{"directSessions", {{"alice", {{kDocument, {{"state", "offered"}, {"n", 1}}}, {documentId(1), soon}}}}}};
    QFile file(dir.path() + "/realtimedb/tree.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(tree.dump()));
    file.close();
    for (const char *file : {"documents.sqlite", "documents.sqlite-wal", "documents.sqlite-shm"}) {
        QFile::remove(dir.path() + "/realtimedb/" + file);
    }
    {
        SqliteDatabase earlier((dir.path() + "/realtimedb/documents.sqlite").toStdString(), "earlier");
        earlier.run("CREATE TABLE documents(uid TEXT, id TEXT, value TEXT, PRIMARY KEY(uid, id))");
        for (const auto &[id, value] : std::map<std::string, Json>{{documentId(2), {{"state", "offered"}}},
                                                                  {documentId(3), {{"expiresAt", 9e18}}},
                                                                  {documentId(4), soon}}) {
            earlier.run("INSERT INTO documents(uid, id, value) VALUES('bob', ?, ?)", {id, value.dump()});
        }
    }
    start();
    EXPECT_EQ(get("alice"), tree["directSessions"]["alice"]);
    EXPECT_FALSE(QFile::exists(dir.path() + "/realtimedb/tree.json"));
    restart();
    EXPECT_TRUE(get("alice")[kDocument]["n"].is_number_integer());
    EXPECT_EQ(get("bob").size(), 3u);

    clock.advance(30s);
    EXPECT_EQ(get("alice").size(), 1u) << "an expiry of its own that comes sooner holds";
    EXPECT_EQ(get("bob").size(), 2u);
    clock.advance(longest - 30s);
    EXPECT_TRUE(get("alice").is_null());
    EXPECT_TRUE(get("bob").is_null());
}

}  // namespace
}  // namespace tolvan::cloud
