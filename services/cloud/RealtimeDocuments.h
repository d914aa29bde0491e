#pragma once
#include "RealtimeChange.h"

#include "core/RealtimeTree.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::cloud {

class SqliteDatabase;

// The signalling documents of the realtime database, "directSessions/<uid>/<document id>", kept
// per user under the rules of that tree and within bounds of each user's own: document ids
// lower-case UUIDs, each document an object at most three levels deep and of bounded size, its
// candidate maps keyed by lower-case UUIDs, a bounded number of documents a user, and a bounded
// life: a document's "expiresAt" (milliseconds since 1970) must be a number no further ahead
// than the longest life the application gives a document, so that none stays for ever.
//
// The documents live in SQLite only ("documents.sqlite" of the folder), one row a document: its
// text as the database gives it back, and its expiry. A read or a write reads the rows it
// touches and no other; nothing of them is kept in memory, and opening the folder reads none.
// A document whose expiry has come is gone: removeExpired() takes it out. Main thread only.
class RealtimeDocuments {
public:
    struct Limits {
        std::size_t maxDocumentsPerUser = 64;
        std::size_t maxDocumentBytes = 64 * 1024;
        // The furthest ahead of now a document's "expiresAt" may lie: the life of a direct
        // connection's offer (DirectPeerLink::kOfferLifetime, which the host also renews it
        // to), the longest the application writes, and a minute for the writer's clock being
        // ahead of the cloud's.
        std::chrono::milliseconds maxLife{180'000 + 60'000};
    };
    enum class Outcome {
        written,
        refused,  // by the rules
        full,     // the user would hold more documents than allowed
    };

    // Opens (or makes) the folder's documents; a tree.json of earlier versions is taken over
    // once, and documents stored before their life was bounded get the longest life from
    // `nowMs`. Throws std::runtime_error when the folder cannot be used; so does every call
    // below when storage fails, leaving what was stored as it was.
    RealtimeDocuments(const QString &folder, Limits limits, std::int64_t nowMs);
    ~RealtimeDocuments();

    // The value at `below` in the user's tree ("directSessions/<uid>") as the database's text
    // (object keys in order, no spaces); "null" when there is none.
    std::string textAt(const std::string &uid, const std::vector<std::string> &below) const;
    // The ids of the user's documents, in the order of the tree's text.
    std::vector<std::string> documentIds(const std::string &uid) const;

    struct WriteResult {
        Outcome outcome = Outcome::written;
        std::size_t storedBytes = 0;  // of the documents written
    };
    // Applies `change`, whose path is "directSessions/<uid>" or below, when the rules and the
    // user's bounds allow it at `nowMs`; a refused change leaves everything as it was.
    WriteResult write(const std::string &uid, const RealtimeChange &change, std::int64_t nowMs);
    // When the next document expires; none when nothing is stored.
    std::optional<std::int64_t> nextExpiry() const { return m_nextExpiry; }
    // Removes the documents whose expiry is `nowMs` or earlier; their (uid, document id).
    std::vector<std::pair<std::string, std::string>> removeExpired(std::int64_t nowMs);

private:
    std::optional<protocol::RealtimeValue> document(const std::string &uid, const std::string &id) const;
    bool allowed(const std::string &id, const protocol::RealtimeValue &document, std::int64_t nowMs) const;
    void upgrade(std::int64_t nowMs);
    void importTree(const QString &file, std::int64_t nowMs);
    void findNextExpiry();

    Limits m_limits;
    std::unique_ptr<SqliteDatabase> m_db;
    std::optional<std::int64_t> m_nextExpiry;
};

}  // namespace tolvan::cloud
