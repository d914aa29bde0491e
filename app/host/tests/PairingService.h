#pragma once
#include "http/testing/HttpTestServer.h"

#include <QByteArray>

#include <map>
#include <string>
#include <vector>

namespace tolvan::host::testing {

// The account service's pairing paths of one host, scripted: a registration answers `pairCode`,
// the snapshot lists `records` (JSON objects), every other call answers {} unless `answers` has
// one for its method and path. Records each call as "<method> <path below the host>".
class PairingService {
public:
    PairingService(http::HttpTestServer &server, std::string hostPrefix);

    QByteArray pairCode = "PAIR-1";
    QByteArray snapshotPairCode = "SNAPSHOT-CODE";
    std::vector<std::string> records;
    std::map<std::string, http::ScriptedResponse> answers;  // by "<method> <path>"
    std::vector<std::string> calls;

    int count(const std::string &call) const;

private:
    http::ScriptedResponse answer(const http::CapturedRequest &request);
    std::string m_hostPrefix;
};

}  // namespace tolvan::host::testing
