/*
 * Stands in for one host's pairing endpoints on a test server. The constructor installs `answer`
 * as the server's handler, and each request passes through it to be logged in `calls` and then
 * answered. The handler captures this object, so the object must live as long as the server may
 * deliver requests to it.
 */
#include "PairingService.h"

#include <algorithm>

namespace tolvan::host::testing {

PairingService::PairingService(http::HttpTestServer &server, std::string hostPrefix)
    : m_hostPrefix(std::move(hostPrefix)) {
    server.setHandler([this](const http::CapturedRequest &request) { return answer(request); });
}

int PairingService::count(const std::string &call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

http::ScriptedResponse PairingService::answer(const http::CapturedRequest &request) {
    auto target = request.target.toStdString();
    // With the prefix "/hosts/h/", a GET of "/hosts/h/pairing" is logged as "GET pairing"; a
    // target outside the prefix stays whole.
    if (target.starts_with(m_hostPrefix)) target = target.substr(m_hostPrefix.size());
    const auto call = request.method.toStdString() + " " + target;
    calls.push_back(call);
    if (const auto scripted = answers.find(call); scripted != answers.end()) return scripted->second;
    if (call.ends_with("pairing/register")) return http::ScriptedResponse::json(200, R"({"pairCode":")" + pairCode + "\"}");
    if (call == "GET pairing") {
        std::string list;
        for (const auto &record : records) list += (list.empty() ? "" : ",") + record;
        return http::ScriptedResponse::json(
            200, QByteArray::fromStdString(R"({"pairCode":")" + snapshotPairCode.toStdString() + R"(","pairedMacs":[)" +
                                           list + "]}"));
    }
    return http::ScriptedResponse::json(200, R"({"status":"ok"})");
}

}  // namespace tolvan::host::testing
