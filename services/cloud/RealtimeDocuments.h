#pragma once
#include "RealtimeChange.h"

#include "core/RealtimeTree.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tolvan::cloud {

class SqliteDatabase;

// The signalling documents of the realtime database, "directSessions/<uid>/<document id>", kept
// per user under the rules of that tree and within bounds of each user's own: document ids
// lower-case UUIDs, each document an object at most three levels deep and of bounded size, its
// candidate maps keyed by lower-case UUIDs, and a bounded number of documents a user.
//
// A write costs what it touches: the documents it changes are checked, stored and counted, no
// other. They are kept in SQLite ("documents.sqlite" of the folder), one row a document, so
// that a write rewrites only its own rows. A document whose "expiresAt" (milliseconds since
// 1970) has passed is removed once no stream watches it, nor has in the grace after its last
// watcher went or the service started (a live tunnel's ends watch their own document, which so
// stays while the session runs): a user's expired leftovers never keep new documents out.
// Main thread only.
class RealtimeDocuments {
public:
    struct Limits {
        std::size_t maxDocumentsPerUser = 64;
        std::size_t maxDocumentBytes = 64 * 1024;
        std::chrono::milliseconds watcherGrace{90'000};
    };
    enum class Outcome {
        written,
        refused,  // by the rules
        full,     // the user holds the most documents allowed
    };
    struct WriteResult {
        Outcome outcome = Outcome::written;
        std::vector<std::string> removed;  // expired documents of the user removed to make room
    };
    // Whether a stream watches the document (or something in it) now.
    using Watched = std::function<bool(const std::string &uid, const std::string &documentId)>;

    // Loads what `folder` holds (a tree.json of earlier versions is taken over once). Throws
    // std::runtime_error when the stored documents cannot be read.
    RealtimeDocuments(const QString &folder, Limits limits, std::int64_t nowMs);
    ~RealtimeDocuments();

    // The value at `below` in the user's tree ("directSessions/<uid>"); none when absent. Valid
    // until the next change.
    const protocol::RealtimeValue *find(const std::string &uid, const std::vector<std::string> &below) const;
    // The same value, or null.
    protocol::RealtimeValue at(const std::string &uid, const std::vector<std::string> &below) const;
    bool holds(const std::string &uid) const { return m_users.contains(uid); }
    // The users that hold documents.
    std::size_t users() const { return m_users.size(); }
    bool exists(const std::string &uid, const std::string &documentId) const;

    // Applies `change`, whose path is "directSessions/<uid>" or below, when the rules and the
    // user's bounds allow it; a refused change leaves everything as it was.
    WriteResult write(const std::string &uid, const RealtimeChange &change, std::int64_t nowMs, const Watched &watched);
    // The last stream watching the document has gone: it is kept for the grace from now on.
    void watcherLeft(const std::string &uid, const std::string &documentId, std::int64_t nowMs);
    // Removes the expired documents that may go; their (uid, document id).
    std::vector<std::pair<std::string, std::string>> removeExpired(std::int64_t nowMs, const Watched &watched);

private:
    struct Document {
        std::optional<std::int64_t> expiresAtMs;
        std::int64_t keptUntilMs = 0;
    };
    struct User {
        protocol::RealtimeValue tree = protocol::RealtimeValue::object();  // document id -> document
        std::map<std::string, Document> documents;
    };

    bool allowed(const std::string &id, const protocol::RealtimeValue &document) const;
    bool mayGo(const std::string &uid, const std::string &id, const Document &document, std::int64_t nowMs,
               const Watched &watched) const;
    // Stores the documents' new values (null: removed) and takes them up; `texts` holds the
    // stored form of each one that is not null.
    void commit(const std::string &uid, std::map<std::string, protocol::RealtimeValue> values,
                const std::map<std::string, std::string> &texts);
    void takeUp(const std::string &uid, const std::string &id, protocol::RealtimeValue value, std::int64_t keptUntilMs);
    void importTree(const QString &file);

    Limits m_limits;
    std::unique_ptr<SqliteDatabase> m_db;
    std::map<std::string, User> m_users;
    std::set<std::tuple<std::int64_t, std::string, std::string>> m_expiries;  // expiry, uid, document id
};

}  // namespace tolvan::cloud
