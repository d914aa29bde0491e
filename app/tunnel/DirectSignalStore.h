#pragma once
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/DirectSignalDocument.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::tunnel {

// The tunnel's signalling documents in the realtime database, at "directSessions/<user id>/
// <document id>". Writes are awaited at most 10 s: a later completion is ignored, and the write
// is not withdrawn. Document ids and candidate keys must be lower-case UUIDs; anything else
// never becomes a database path. Main thread only.
class DirectSignalStore {
public:
    static constexpr std::chrono::seconds kWriteLimit{10};
    using Handle = realtimedb::RealtimeDatabase::Handle;

    DirectSignalStore(realtimedb::RealtimeDatabase &database, async::Clock &clock, std::string userID);

    // Replaces the document.
    QCoro::Task<> setValue(std::stop_token stop, realtimedb::Value fields, std::string documentID);
    // Writes each key below the document; a key is a field name, or "controllerCandidates" or
    // "hostCandidates", a slash and a lower-case UUID.
    QCoro::Task<> updateValues(std::stop_token stop, realtimedb::Value fields, std::string documentID);
    QCoro::Task<> removeValue(std::stop_token stop, std::string documentID);

    // Every document of the user, on every change. A child that is no document (not an object,
    // or an id that is not a lower-case UUID) is left out and logged; the others still count.
    Handle observeDocuments(std::function<void(std::vector<DirectSignalDocument>)> handler);
    // Every document of the user as the database holds them now, read once; none when no answer
    // came within the write limit. Throws async::Cancelled.
    QCoro::Task<std::optional<std::vector<DirectSignalDocument>>> readDocuments(std::stop_token stop);
    // One document on every change; none while it is absent or not an object.
    Handle observeDocument(const std::string &documentID,
                           std::function<void(std::optional<DirectSignalDocument>)> handler);
    void removeObserver(Handle handle, std::optional<std::string> documentID = std::nullopt);

    // The documents of a snapshot of the user's root.
    static std::vector<DirectSignalDocument> documentsOf(const realtimedb::Value &snapshot);
    static bool isLowerCaseUuid(const std::string &text);

private:
    QCoro::Task<> write(std::stop_token stop, std::function<void(realtimedb::RealtimeDatabase::Completion)> start);
    std::string pathOf(const std::string &documentID) const;

    realtimedb::RealtimeDatabase &m_database;
    async::Clock &m_clock;
    std::string m_root;  // "directSessions/<user id>"
};

}  // namespace tolvan::tunnel
