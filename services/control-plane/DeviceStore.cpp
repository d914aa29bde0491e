/*
 * Reads and writes rows of `devices` through prepared statements. The SELECTs that return devices
 * share one column list, which readDevice() decodes by position, so find() and hostsOf() yield
 * equally filled records. The updates report nothing back, so an id without a row passes silently.
 */
#include "DeviceStore.h"

namespace tolvan::controlplane {
namespace {

// The order is fixed by the indexes in readDevice(); a column added or moved here must be changed
// there too.
constexpr const char *kColumns = "id, kind, owner_id, display_name, created_at_ms, last_seen_at_ms, signed_out";

Device readDevice(const Statement &s) {
    Device d;
    // An id that does not parse becomes a default Uuid instead of failing the read.
    d.id = protocol::Uuid::parse(s.text(0)).value_or(protocol::Uuid());
    // Any text other than "host" reads as a client.
    d.kind = s.text(1) == "host" ? DeviceKind::Host : DeviceKind::Client;
    d.ownerId = s.text(2);
    d.displayName = s.text(3);
    d.createdAtMs = s.integer(4);
    d.lastSeenAtMs = s.optionalInteger(5);
    d.signedOut = s.integer(6) != 0;
    return d;
}

}  // namespace

Device DeviceStore::insert(DeviceKind kind, const std::string &ownerId, const std::string &displayName,
                           std::int64_t nowMs) {
    Device d{protocol::Uuid::random(), kind, ownerId, displayName, nowMs, std::nullopt, false};
    // last_seen_at_ms and signed_out are left to the table's defaults, while the returned Device
    // carries none and false for them.
    m_db.prepare("INSERT INTO devices (id, kind, owner_id, display_name, created_at_ms) VALUES (?, ?, ?, ?, ?)")
        .bind(1, d.id.toString())
        .bind(2, kind == DeviceKind::Host ? "host" : "client")
        .bind(3, ownerId)
        .bind(4, displayName)
        .bind(5, nowMs)
        .run();
    return d;
}

std::optional<Device> DeviceStore::find(const protocol::Uuid &id) {
    auto s = m_db.prepare(std::string("SELECT ") + kColumns + " FROM devices WHERE id = ?");
    s.bind(1, id.toString());
    if (!s.step()) return std::nullopt;
    return readDevice(s);
}

std::vector<Device> DeviceStore::hostsOf(const std::string &ownerId) {
    // rowid breaks ties, so of two hosts created in the same millisecond the one with the higher
    // rowid comes first.
    auto s = m_db.prepare(std::string("SELECT ") + kColumns +
                          " FROM devices WHERE owner_id = ? AND kind = 'host' ORDER BY created_at_ms DESC, rowid DESC");
    s.bind(1, ownerId);
    std::vector<Device> out;
    while (s.step()) out.push_back(readDevice(s));
    return out;
}

bool DeviceStore::anyHost() {
    auto s = m_db.prepare("SELECT 1 FROM devices WHERE kind = 'host' LIMIT 1");
    return s.step();
}

void DeviceStore::setOwner(const protocol::Uuid &id, const std::string &ownerId) {
    m_db.prepare("UPDATE devices SET owner_id = ? WHERE id = ?").bind(1, ownerId).bind(2, id.toString()).run();
}

void DeviceStore::setPresence(const protocol::Uuid &id, std::optional<std::int64_t> lastSeenAtMs, bool signedOut) {
    // Both columns are overwritten on each call, so a caller changing one must pass the current
    // value of the other.
    m_db.prepare("UPDATE devices SET last_seen_at_ms = ?, signed_out = ? WHERE id = ?")
        .bind(1, lastSeenAtMs)
        .bind(2, std::int64_t{signedOut ? 1 : 0})
        .bind(3, id.toString())
        .run();
}

}  // namespace tolvan::controlplane
