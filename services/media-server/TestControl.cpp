/*
 * Turns HTTP requests into calls on a RoomServer and answers with their results as JSON. A path is
 * split into segments first and each name is decoded afterwards, so an encoded slash stays inside
 * its name. A GET without an action describes the participant; a POST needs one of the three
 * actions. The handler keeps only a reference to the server, which must therefore outlive it.
 */
#include "TestControl.h"

#include <QUrl>

#include <nlohmann/json.hpp>

namespace tolvan::mediaserver {
namespace {

std::string decoded(std::string_view segment) {
    return QUrl::fromPercentEncoding(QByteArray(segment.data(), static_cast<qsizetype>(segment.size()))).toStdString();
}

// Parsing without exceptions turns a malformed body into a value that is not an object, so bad
// JSON, an absent member and a non-boolean member all give nullopt.
std::optional<bool> flag(const std::string &body, const char *name) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(name);
    if (it == json.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

httpd::HttpHandler testControlHandler(RoomServer &rooms) {
    return [&rooms](const httpd::HttpRequest &request, httpd::HttpResponder responder) {
        const auto segments = request.pathSegments();
        if (segments.size() < 4 || segments.size() > 5 || segments[0] != "rooms" || segments[2] != "participants") {
            return responder.send(httpd::HttpResponse::error(404, "Not found."));
        }
        const std::string room = decoded(segments[1]);
        const std::string identity = decoded(segments[3]);
        const std::string_view action = segments.size() == 5 ? segments[4] : std::string_view();
        const auto unknown = [&] { responder.send(httpd::HttpResponse::error(404, "No such participant.")); };
        const auto done = [&](bool found) {
            if (!found) return unknown();
            responder.send(httpd::HttpResponse::json(200, {{"ok", true}}));
        };
        if (action.empty() && request.method == "GET") {
            const auto description = rooms.describe(room, identity);
            if (!description) return unknown();
            return responder.send(httpd::HttpResponse::json(200, *description));
        }
        // A GET that names an action also ends here with 405, while a POST without one falls
        // through to the last 404.
        if (request.method != "POST") return responder.send(httpd::HttpResponse::error(405, "Method not allowed."));
        if (action == "kick") return done(rooms.kick(room, identity));
        // An empty or unreadable body counts as resumable.
        if (action == "drop") return done(rooms.drop(room, identity, flag(request.body, "resumable").value_or(true)));
        if (action == "media") {
            // No default here: pausing and restarting are opposites, so the caller has to say
            // which.
            const auto paused = flag(request.body, "paused");
            if (!paused) return responder.send(httpd::HttpResponse::error(400, "\"paused\" must be a boolean."));
            return done(rooms.pauseMedia(room, identity, *paused));
        }
        responder.send(httpd::HttpResponse::error(404, "Not found."));
    };
}

}  // namespace tolvan::mediaserver
