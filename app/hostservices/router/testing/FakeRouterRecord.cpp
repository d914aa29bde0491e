/*
 * Turns datagrams and HTTP requests into JSON lines and appends each distinct one to a file. Both
 * kinds pass through write(), which compares a key, keeps the size limit and flushes. Once the
 * limit line is in the file, nothing more is added.
 */
#include "hostservices/router/testing/FakeRouterRecord.h"

#include <nlohmann/json.hpp>

namespace tolvan::hostservices::router {

namespace {

// The JSON library sorts the keys, so a limit always gives the same bytes, which the constructor
// can compare: 1000 gives 30 with the newline.
QByteArray limitLine(std::int64_t limit) {
    return QByteArray::fromStdString(nlohmann::json{{"kind", "limit"}, {"bytes", limit}}.dump()) + "\n";
}

}  // namespace

FakeRouterRecord::FakeRouterRecord(const QString &path, std::int64_t limit) : m_file(path), m_limit(limit) {
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Append)) return;
    // A record that an earlier router ended stays ended.
    const QByteArray end = limitLine(m_limit);
    // Full also when only the limit line would fit: from 970 bytes at a limit of 1000.
    m_full = m_file.size() >= m_limit - end.size() ||
             (m_file.size() >= end.size() && m_file.seek(m_file.size() - end.size()) && m_file.read(end.size()) == end);
}

void FakeRouterRecord::datagram(const FakeRouter::Datagram &d) {
    const std::string kind = d.port == FakeRouter::Datagram::Port::ssdp ? "ssdp" : "gateway";
    const std::string from = d.from.toString().toStdString();
    const std::string base64 = d.bytes.toBase64().toStdString();
    const nlohmann::json line{{"kind", kind}, {"from", from + ":" + std::to_string(d.fromPort)}, {"base64", base64}};
    // The key leaves out the port that the line shows.
    write(line.dump(), kind + " " + from + " " + base64);
}

void FakeRouterRecord::request(const http::CapturedRequest &r) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto &[name, value] : r.headers) headers.push_back({name.toStdString(), value.toStdString()});
    const std::string line = nlohmann::json{{"kind", "http"},
                                            {"method", r.method.toStdString()},
                                            {"target", r.target.toStdString()},
                                            {"headers", headers},
                                            {"base64", r.body.toBase64().toStdString()}}
                                 .dump();
    write(line, line);
}

void FakeRouterRecord::write(const std::string &line, const std::string &sameAs) {
    // Repeats are known only within this object; lines from an earlier run are not loaded.
    if (!m_file.isOpen() || m_full || !m_written.insert(sameAs).second) return;
    const QByteArray end = limitLine(m_limit);
    // Keeps room for the limit line after this one and its newline.
    if (m_file.size() + static_cast<std::int64_t>(line.size()) + 1 + end.size() > m_limit) {
        m_full = true;
        m_file.write(end);
    } else {
        m_file.write(QByteArray::fromStdString(line) + "\n");
    }
    m_file.flush();
}

}  // namespace tolvan::hostservices::router
