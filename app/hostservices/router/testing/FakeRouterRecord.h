#pragma once
#include "hostservices/router/testing/FakeRouter.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <set>
#include <string>

namespace tolvan::hostservices::router {

// The fake router's record of what it received, appended to a file: one JSON line per datagram
// (`kind` ssdp or gateway, `from`, `base64`) and per HTTP request (`kind` http, `method`,
// `target`, `headers`, `base64` of the body). A host asks a router the same things again and
// again (a search every 30 s, its mappings checked at every pass), so a datagram or request
// that repeats one already written is not written again (a datagram counts as the same from any
// port of its sender), and the file stops growing at its limit with one line {"kind": "limit"}:
// a long run's record stays small and still names every distinct request. Main thread only.
class FakeRouterRecord {
public:
    static constexpr std::int64_t kDefaultLimit = 4 * 1024 * 1024;

    // Appends to `path`; check isOpen().
    explicit FakeRouterRecord(const QString &path, std::int64_t limit = kDefaultLimit);
    bool isOpen() const { return m_file.isOpen(); }

    void datagram(const FakeRouter::Datagram &datagram);
    void request(const http::CapturedRequest &request);

private:
    void write(const std::string &line, const std::string &sameAs);

    QFile m_file;
    std::int64_t m_limit;
    bool m_full = false;
    std::set<std::string> m_written;
};

}  // namespace tolvan::hostservices::router
