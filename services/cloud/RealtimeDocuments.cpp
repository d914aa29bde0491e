#include "RealtimeDocuments.h"

#include "PrivateFiles.h"
#include "SqliteDatabase.h"

#include "core/Uuid.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolvan::cloud {
namespace {

using protocol::RealtimeValue;
using Path = std::vector<std::string>;

constexpr std::size_t kMaxDocumentDepth = 3;

bool isLowerCaseUuid(const std::string &text) {
    const auto parsed = protocol::Uuid::parse(text);
    return parsed && parsed->toLowerString() == text;
}

std::size_t depthOf(const RealtimeValue &value) {
    if (!value.is_object()) return 0;
    std::size_t deepest = 0;
    for (const auto &[key, child] : value.items()) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

std::string storedForm(const RealtimeValue &document) {
    return document.dump(-1, ' ', false, RealtimeValue::error_handler_t::replace);
}

// The document's "expiresAt" in whole milliseconds; none when it is no number.
std::optional<std::int64_t> expiryOf(const RealtimeValue &document) {
    const auto found = document.find("expiresAt");
    if (found == document.end() || !found->is_number()) return std::nullopt;
    const double ms = found->get<double>();
    if (!std::isfinite(ms)) return std::nullopt;
    if (ms >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9.0e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::floor(ms));
}

}  // namespace

RealtimeDocuments::RealtimeDocuments(const QString &folder, Limits limits, std::int64_t nowMs) : m_limits(limits) {
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot make the realtime database folder");
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_db = std::make_unique<SqliteDatabase>((folder + "/documents.sqlite").toStdString(), "realtime database");
    // A write is kept once the process has handed it to the file; a crash of the machine may lose
    // the last ones, which signalling documents outlive by minutes at most.
    m_db->run("PRAGMA synchronous=NORMAL");
    m_db->run("CREATE TABLE IF NOT EXISTS documents(uid TEXT, id TEXT, value TEXT, PRIMARY KEY(uid, id))");
    importTree(folder + "/tree.json");
    // Watchers that were there before a restart come back within the grace.
    const std::int64_t keptUntil = nowMs + m_limits.watcherGrace.count();
    for (const auto &row : m_db->query("SELECT uid, id, value FROM documents")) {
        auto value = RealtimeValue::parse(SqliteDatabase::text(row, 2), nullptr, false);
        if (!value.is_object()) throw std::runtime_error("a stored realtime database document cannot be read");
        takeUp(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1), std::move(value), keptUntil);
    }
}

RealtimeDocuments::~RealtimeDocuments() = default;

void RealtimeDocuments::importTree(const QString &file) {
    const auto stored = readFileBytes(file);
    if (!stored) return;
    const auto tree = RealtimeValue::parse(stored->toStdString(), nullptr, false);
    if (tree.is_discarded()) throw std::runtime_error("the stored realtime database cannot be read");
    const auto root = tree.is_object() ? tree.find("directSessions") : tree.end();
    m_db->transaction([&] {
        if (root == tree.end() || !root->is_object()) return;
        for (const auto &[uid, documents] : root->items()) {
            if (!documents.is_object()) continue;
            for (const auto &[id, document] : documents.items()) {
                if (!document.is_object()) continue;
                m_db->run("INSERT OR REPLACE INTO documents(uid, id, value) VALUES(?, ?, ?)",
                          {uid, id, storedForm(document)});
            }
        }
    });
    QFile::remove(file);
}

const RealtimeValue *RealtimeDocuments::find(const std::string &uid, const Path &below) const {
    const auto user = m_users.find(uid);
    return user == m_users.end() ? nullptr : protocol::valueAt(user->second.tree, below);
}

RealtimeValue RealtimeDocuments::at(const std::string &uid, const Path &below) const {
    const auto *value = find(uid, below);
    return value ? *value : RealtimeValue();
}

bool RealtimeDocuments::exists(const std::string &uid, const std::string &documentId) const {
    const auto user = m_users.find(uid);
    return user != m_users.end() && user->second.documents.contains(documentId);
}

bool RealtimeDocuments::allowed(const std::string &id, const RealtimeValue &document) const {
    if (!isLowerCaseUuid(id) || !document.is_object() || depthOf(document) > kMaxDocumentDepth) return false;
    for (const char *map : {"controllerCandidates", "hostCandidates"}) {
        const auto found = document.find(map);
        if (found == document.end()) continue;
        if (!found->is_object()) return false;
        for (const auto &[key, entry] : found->items()) {
            if (!isLowerCaseUuid(key)) return false;
        }
    }
    return true;
}

RealtimeDocuments::WriteResult RealtimeDocuments::write(const std::string &uid, const RealtimeChange &change,
                                                        std::int64_t nowMs, const Watched &watched) {
    const Path below(change.path.begin() + 2, change.path.end());
    const auto user = m_users.find(uid);
    // A document's tree to change, from what it holds now.
    const auto startFrom = [&](protocol::RealtimeTree &tree, const std::string &id) {
        if (const auto *document = find(uid, {id})) tree.set({}, *document);
    };
    // The documents the change touches, as it would leave them (null: removed).
    std::map<std::string, RealtimeValue> next;
    if (!below.empty()) {
        const Path inside(below.begin() + 1, below.end());
        if (change.kind == RealtimeChange::Kind::put && inside.empty()) {
            next[below[0]] = change.data;  // kept as stored already
        } else {
            protocol::RealtimeTree document;
            startFrom(document, below[0]);
            if (change.kind == RealtimeChange::Kind::patch) {
                document.update(inside, change.data);
            } else {
                document.set(inside, change.data);
            }
            next[below[0]] = document.root();
        }
    } else if (change.kind == RealtimeChange::Kind::put) {
        if (!change.data.is_null() && !change.data.is_object()) return {Outcome::refused, {}};
        if (user != m_users.end()) {
            for (const auto &[id, document] : user->second.documents) next[id] = RealtimeValue();
        }
        if (change.data.is_object()) {
            for (const auto &[id, document] : change.data.items()) next[id] = document;
        }
    } else {
        std::map<std::string, protocol::RealtimeTree> documents;
        for (const auto &[key, value] : change.data.items()) {
            const auto segments = protocol::splitPath(key);
            if (!segments || segments->empty()) continue;
            const auto [document, fresh] = documents.try_emplace((*segments)[0]);
            if (fresh) startFrom(document->second, document->first);
            document->second.set(Path(segments->begin() + 1, segments->end()), value);
        }
        for (auto &[id, document] : documents) next[id] = document.root();
    }

    std::map<std::string, std::string> texts;
    std::size_t count = user == m_users.end() ? 0 : user->second.documents.size();
    for (const auto &[id, document] : next) {
        const bool existed = exists(uid, id);
        if (document.is_null()) {
            count -= existed ? 1 : 0;
            continue;
        }
        if (!allowed(id, document)) return {Outcome::refused, {}};
        auto text = storedForm(document);
        if (text.size() > m_limits.maxDocumentBytes) return {Outcome::refused, {}};
        count += existed ? 0 : 1;
        texts[id] = std::move(text);
    }
    WriteResult result;
    if (count > m_limits.maxDocumentsPerUser && user != m_users.end()) {
        // Expired leftovers make room first.
        std::map<std::string, RealtimeValue> leftovers;
        for (const auto &[id, document] : user->second.documents) {
            if (!next.contains(id) && mayGo(uid, id, document, nowMs, watched)) leftovers[id] = RealtimeValue();
        }
        for (const auto &[id, none] : leftovers) result.removed.push_back(id);
        count -= leftovers.size();
        if (!leftovers.empty()) commit(uid, std::move(leftovers), {});
    }
    if (count > m_limits.maxDocumentsPerUser) {
        result.outcome = Outcome::full;
        return result;
    }
    commit(uid, std::move(next), texts);
    return result;
}

bool RealtimeDocuments::mayGo(const std::string &uid, const std::string &id, const Document &document,
                              std::int64_t nowMs, const Watched &watched) const {
    return document.expiresAtMs && *document.expiresAtMs <= nowMs && document.keptUntilMs <= nowMs &&
           !watched(uid, id);
}

void RealtimeDocuments::commit(const std::string &uid, std::map<std::string, RealtimeValue> values,
                               const std::map<std::string, std::string> &texts) {
    // The file first: a write it refuses leaves the documents as they were.
    m_db->transaction([&] {
        for (const auto &[id, value] : values) {
            if (value.is_null()) {
                m_db->run("DELETE FROM documents WHERE uid = ? AND id = ?", {uid, id});
            } else {
                m_db->run("INSERT OR REPLACE INTO documents(uid, id, value) VALUES(?, ?, ?)", {uid, id, texts.at(id)});
            }
        }
    });
    for (auto &[id, value] : values) {
        const auto user = m_users.find(uid);
        std::int64_t keptUntil = 0;
        if (user != m_users.end()) {
            if (const auto found = user->second.documents.find(id); found != user->second.documents.end()) {
                keptUntil = found->second.keptUntilMs;
                if (found->second.expiresAtMs) m_expiries.erase({*found->second.expiresAtMs, uid, id});
                user->second.documents.erase(found);
                user->second.tree.erase(id);
            }
            if (value.is_null() && user->second.documents.empty()) m_users.erase(user);
        }
        if (!value.is_null()) takeUp(uid, id, std::move(value), keptUntil);
    }
}

void RealtimeDocuments::takeUp(const std::string &uid, const std::string &id, RealtimeValue value,
                               std::int64_t keptUntilMs) {
    auto &user = m_users[uid];
    auto &document = user.documents[id];
    document.keptUntilMs = keptUntilMs;
    document.expiresAtMs = expiryOf(value);
    if (document.expiresAtMs) m_expiries.emplace(*document.expiresAtMs, uid, id);
    user.tree[id] = std::move(value);
}

void RealtimeDocuments::watcherLeft(const std::string &uid, const std::string &documentId, std::int64_t nowMs) {
    const auto user = m_users.find(uid);
    if (user == m_users.end()) return;
    const auto document = user->second.documents.find(documentId);
    if (document == user->second.documents.end()) return;
    document->second.keptUntilMs = std::max(document->second.keptUntilMs, nowMs + m_limits.watcherGrace.count());
}

std::vector<std::pair<std::string, std::string>> RealtimeDocuments::removeExpired(std::int64_t nowMs,
                                                                                  const Watched &watched) {
    std::map<std::string, std::map<std::string, RealtimeValue>> going;  // uid -> document id -> null
    for (const auto &[expiry, uid, id] : m_expiries) {
        if (expiry > nowMs) break;
        if (mayGo(uid, id, m_users.at(uid).documents.at(id), nowMs, watched)) going[uid][id] = RealtimeValue();
    }
    std::vector<std::pair<std::string, std::string>> removed;
    for (auto &[uid, documents] : going) {
        for (const auto &[id, none] : documents) removed.emplace_back(uid, id);
        commit(uid, std::move(documents), {});
    }
    return removed;
}

}  // namespace tolvan::cloud
