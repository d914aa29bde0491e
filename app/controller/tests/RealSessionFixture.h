#pragma once
#include "SessionFixture.h"

#include "account/ClientInstallation.h"
#include "controller/HostConnectionAttempt.h"
#include "controller/ScreenMedia.h"
#include "core/ScreenReceipt.h"
#include "room/RemoteVideoTrack.h"

#include <map>

namespace tolvan::controller {

// What the hosts' control planes and the account service answer, through the fixture's HTTP
// client: each path answers as scripted here, and every request is recorded there.
struct ScriptedServices {
    struct Answer {
        int status = 200;
        std::string body;
    };
    static Answer refusal(int status, const std::string &reason) {
        return {status, protocol::dumpJson(protocol::Json{{"reason", reason}})};
    }

    int health = 200;                 // "tolvan-remote/health"
    Answer bind{200, "{}"};           // "tolvan-remote/devices/bind"
    std::optional<Answer> session;    // "tolvan-remote/sessions" (POST): the session below when none
    std::optional<Answer> pairGrant;  // "pairing/grant": the grant below when none
    // The installations the enrolments give out, in order: "enrolled-credential-<n>".
    int enrolments = 0;
    std::optional<std::string> sessionCredential = "session-credential";
    std::string grantEndpoint = "https://paired.example:8443";

    static protocol::Uuid sessionID() { return testUuid(0x5e); }
    static protocol::Uuid enrolledClientID(int n) { return testUuid(static_cast<std::uint8_t>(0xc0 + n)); }

    http::HttpResponse answer(const http::HttpRequest &request) {
        const auto url = request.url.toStdString();
        const auto endsWith = [&](const char *path) { return url.ends_with(path); };
        if (endsWith("/tolvan-remote/health")) return {health, {}, {}};
        if (endsWith("/tolvan-remote/devices/bind")) return reply(bind);
        if (endsWith("/tolvan-remote/clients/enroll")) {
            ++enrolments;
            return reply({200, protocol::dumpJson(protocol::Json{
                                   {"clientDeviceId", enrolledClientID(enrolments).toString()},
                                   {"credential", "enrolled-credential-" + std::to_string(enrolments)}})});
        }
        if (endsWith("/tolvan-remote/sessions") && request.method == "POST") {
            if (session) return reply(*session);
            protocol::Json body{{"sessionId", sessionID().toString()},
                                {"liveKitURL", "wss://ignored.example"},
                                {"accessToken", "media-token"}};
            if (sessionCredential) body["sessionCredential"] = *sessionCredential;
            return reply({200, protocol::dumpJson(body)});
        }
        if (endsWith("/pairing/grant")) {
            if (pairGrant) return reply(*pairGrant);
            return reply(
                {200, protocol::dumpJson(protocol::Json{{"grant", "pair-grant"}, {"endpoint", grantEndpoint}})});
        }
        return {404, {}, R"({"reason":"There is no such path."})"};
    }

private:
    static http::HttpResponse reply(const Answer &a) {
        return {a.status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(a.body)};
    }
};

// The model with its real connection attempt and media part (the directory stays the fake, so
// that a test offers the hosts it wants), on the recording rooms and the scripted services.
class RealSessionTest : public SessionTest {
protected:
    ScriptedServices services;
    const protocol::OnlineHost plainAlpha = [] {
        auto host = onlineHost(1, "Alpha");
        host.endpoint = protocol::Url::parse("http://mac.example:8081");  // not https: straight to the tunnel
        return host;
    }();

    RealSessionTest() {
        model.reset();
        clock.drain();
        attempt = nullptr;
        media = nullptr;
        auto seams = RemoteSessionSeams::standard();
        seams.directory = [this](SessionContext &c, ConnectionLoop &) {
            auto made = std::make_unique<FakeHostDirectory>(c);
            directory = made.get();
            return made;
        };
        model = makeModel(std::move(seams));
        http->answer = [this](const http::HttpRequest &request) { return services.answer(request); };
    }

    // connect() to the first of `hosts` and run until the attempt waits for the first frame of
    // the room (or whatever else it reached without the host's help).
    void connectTo(std::vector<protocol::OnlineHost> hosts) {
        offer(std::move(hosts));
        connectSelected();
    }
    // The host joins the attempt's room and publishes its screen.
    std::shared_ptr<room::RemoteVideoTrack> hostPublishesScreen(
        const std::string &sid = "TR_screen", room::TrackSource source = room::TrackSource::ScreenShare) {
        const room::RoomParticipant host{"PA_host", hostIdentity(alpha)};
        if (currentRoom()->remoteParticipants().empty()) currentRoom()->addRemoteParticipant(host);
        auto track = currentRoom()->subscribeTrack(host, sid, source);
        clock.drain();
        return track;
    }
    // One decoded picture of the host's screen, handed to the track's renderers.
    void render(const std::shared_ptr<room::RemoteVideoTrack> &track, int width = 64, int height = 48) {
        track->render(video::I420Frame(width, height));
        clock.drain();
    }
    // A connected session with alpha over the room, whose screen track is returned.
    std::shared_ptr<room::RemoteVideoTrack> connectedOverRoom() {
        connectTo({alpha, beta});
        auto track = hostPublishesScreen();
        render(track);
        clock.advance(HostConnectionAttempt::kFirstFramePoll);
        EXPECT_EQ(connection(), protocol::HostConnectionState::connected());
        return track;
    }

    // The receipts sent in the rooms, in order.
    std::vector<protocol::ScreenReceipt> receipts() const {
        std::vector<protocol::ScreenReceipt> found;
        for (const auto &sent : sentOn("screen.received"))
            found.push_back(decodeEnvelope<protocol::ScreenReceipt>(sent.data).payload);
        return found;
    }
    std::vector<std::uint64_t> receiptNumbers() const {
        std::vector<std::uint64_t> numbers;
        for (const auto &r : receipts()) numbers.push_back(r.frameNumber);
        return numbers;
    }
    // The requests sent to paths ending in `path`.
    std::vector<http::HttpRequest> requestsTo(const std::string &path) const {
        std::vector<http::HttpRequest> found;
        for (const auto &r : http->requests) {
            if (r.url.toStdString().ends_with(path)) found.push_back(r);
        }
        return found;
    }
    static bool carriesAccountToken(const http::HttpRequest &request) {
        return http::lastHeader(request.headers, "X-Account-Token").has_value();
    }
    static std::optional<QByteArray> authorization(const http::HttpRequest &request) {
        return http::lastHeader(request.headers, "Authorization");
    }
    // An installation kept in the keychain under `account` (of the current service, or of `service`).
    void keep(const QString &account, const account::ClientInstallation &installation,
              const QString &service = account::kCredentialService,
              keychain::KeychainPlace place = keychain::KeychainPlace::Primary) {
        keychain.put(place, service, account, QByteArray::fromStdString(protocol::dumpJson(installation.toJson())));
    }
    std::optional<account::ClientInstallation> kept(
        const QString &account, const QString &service = account::kCredentialService,
        keychain::KeychainPlace place = keychain::KeychainPlace::Primary) const {
        const auto item = keychain.item(place, service, account);
        if (!item) return std::nullopt;
        return protocol::decode<account::ClientInstallation>(protocol::parseJson(item->toStdString()),
                                                             protocol::JsonPath());
    }
    const std::string &stage() { return parts().connectionStage; }
};

}  // namespace tolvan::controller
