#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tolvan::httpd {

// One response. Content-Length and Connection are added when it is written.
struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A JSON body with its content type.
    static HttpResponse json(int status, const nlohmann::ordered_json &body);
    // A failure: the JSON body {"reason": reason}, the error form of every stand-in service.
    static HttpResponse error(int status, const std::string &reason);
    // The bytes on the wire, with the given persistence.
    std::string serialize(bool keepAlive) const;
};

// The reason phrase of a status, "Unknown" for one without.
const char *reasonPhrase(int status);

}  // namespace tolvan::httpd
