/*
 * Issues credentials as rows of `credentials` and turns presented text back into its subject. Both
 * issue methods go through insert(), which stores the id, salt and hash and returns the text.
 * resolve() splits such text, finds the row by its id part and checks the secret part against that
 * row's salt and hash.
 */
#include "CredentialRecords.h"

namespace tolvan::controlplane {

std::string CredentialRecords::issueForDevice(const protocol::Uuid &deviceId, std::int64_t nowMs) {
    // Must share a transaction with the insert: if that failed on its own, the device would be
    // left with no credential.
    m_db.prepare("DELETE FROM credentials WHERE device_id = ?").bind(1, deviceId.toString()).run();
    return insert("device_id", deviceId, nowMs);
}

std::string CredentialRecords::issueForSession(const protocol::Uuid &sessionId, std::int64_t nowMs) {
    return insert("session_id", sessionId, nowMs);
}

std::string CredentialRecords::insert(const char *column, const protocol::Uuid &subject, std::int64_t nowMs) {
    const IssuedCredential issued = m_hasher.issue();
    // SQL parameters cannot stand for column names, hence the concatenation; `column` is one of
    // the two literals above.
    m_db.prepare(std::string("INSERT INTO credentials (id, ") + column +
                 ", salt, hash, created_at_ms) VALUES (?, ?, ?, ?, ?)")
        .bind(1, issued.id)
        .bind(2, subject.toString())
        .bindBlob(3, issued.salt)
        .bindBlob(4, issued.hash)
        .bind(5, nowMs)
        .run();
    return issued.text;
}

std::optional<CredentialSubject> CredentialRecords::resolve(std::string_view text) {
    const auto parts = CredentialHasher::split(text);
    if (!parts) return std::nullopt;
    auto s = m_db.prepare("SELECT device_id, session_id, salt, hash FROM credentials WHERE id = ?");
    s.bind(1, parts->id);
    if (!s.step() || !m_hasher.matches(parts->secret, s.blob(2), s.blob(3))) return std::nullopt;
    const bool isDevice = !s.text(0).empty();
    const auto id = protocol::Uuid::parse(isDevice ? s.text(0) : s.text(1));
    if (!id) return std::nullopt;
    return CredentialSubject{isDevice ? CredentialSubject::Kind::Device : CredentialSubject::Kind::Session, *id};
}

}  // namespace tolvan::controlplane
