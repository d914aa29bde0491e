#include "RealtimeDocuments.h"

#include "PrivateFiles.h"
#include "SqliteDatabase.h"

#include "core/Uuid.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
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

std::string textOf(const RealtimeValue &value) { return value.dump(-1, ' ', false, RealtimeValue::error_handler_t::replace); }

// A document's "expiresAt" when it is a number, in whole milliseconds.
std::optional<std::int64_t> expiryOf(const RealtimeValue &document) {
    const auto found = document.find("expiresAt");
    if (found == document.end() || !found->is_number()) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(std::clamp(found->get<double>(), -9.0e18, 9.0e18)));
}

}  // namespace

RealtimeDocuments::RealtimeDocuments(const QString &folder, Limits limits, std::int64_t nowMs) : m_limits(limits) {
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot make the realtime database folder");
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_db = std::make_unique<SqliteDatabase>((folder + "/documents.sqlite").toStdString(), "realtime database");
    // A write is kept once the process has handed it to the file; a crash of the machine may lose
    // the last ones, which signalling documents outlive by minutes at most.
    m_db->run("PRAGMA synchronous=NORMAL");
    m_db->run("CREATE TABLE IF NOT EXISTS documents(uid TEXT, id TEXT, value TEXT, expires_at INTEGER NOT NULL, "
              "PRIMARY KEY(uid, id))");
    upgrade(nowMs);
    m_db->run("CREATE INDEX IF NOT EXISTS documents_by_expiry ON documents(expires_at)");
    importTree(folder + "/tree.json", nowMs);
    findNextExpiry();
}

RealtimeDocuments::~RealtimeDocuments() = default;

// Documents of the versions before their life was bounded have no expiry of their own, or one far
// off: from now on they get at most the longest life. Once, in SQLite.
void RealtimeDocuments::upgrade(std::int64_t nowMs) {
    for (const auto &column : m_db->query("PRAGMA table_info(documents)")) {
        if (SqliteDatabase::text(column, 1) == "expires_at") return;
    }
    const std::int64_t longest = nowMs + m_limits.maxLife.count();
    m_db->transaction([&] {
        m_db->run("ALTER TABLE documents ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0");
        m_db->run("UPDATE documents SET expires_at = MIN(?1, CASE WHEN json_type(value, '$.expiresAt') IN "
                  "('integer', 'real') THEN CAST(json_extract(value, '$.expiresAt') AS INTEGER) ELSE ?1 END)",
                  {longest});
    });
}

void RealtimeDocuments::importTree(const QString &file, std::int64_t nowMs) {
    const auto stored = readFileBytes(file);
    if (!stored) return;
    const auto tree = RealtimeValue::parse(stored->toStdString(), nullptr, false);
    if (tree.is_discarded()) throw std::runtime_error("the stored realtime database cannot be read");
    const auto root = tree.is_object() ? tree.find("directSessions") : tree.end();
    const std::int64_t longest = nowMs + m_limits.maxLife.count();
    m_db->transaction([&] {
        if (root == tree.end() || !root->is_object()) return;
        for (const auto &[uid, documents] : root->items()) {
            if (!documents.is_object()) continue;
            for (const auto &[id, document] : documents.items()) {
                if (!document.is_object()) continue;
                m_db->run("INSERT OR REPLACE INTO documents(uid, id, value, expires_at) VALUES(?, ?, ?, ?)",
                          {uid, id, textOf(document), std::min(longest, expiryOf(document).value_or(longest))});
            }
        }
    });
    QFile::remove(file);
}

void RealtimeDocuments::findNextExpiry() {
    const auto rows = m_db->query("SELECT MIN(expires_at) FROM documents");
    const auto *next = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows[0][0]);
    m_nextExpiry = next ? std::optional(*next) : std::nullopt;
}

std::optional<RealtimeValue> RealtimeDocuments::document(const std::string &uid, const std::string &id) const {
    const auto rows = m_db->query("SELECT value FROM documents WHERE uid = ? AND id = ?", {uid, id});
    if (rows.empty()) return std::nullopt;
    auto value = RealtimeValue::parse(SqliteDatabase::text(rows[0], 0), nullptr, false);
    if (!value.is_object()) throw std::runtime_error("a stored realtime database document cannot be read");
    return value;
}

std::string RealtimeDocuments::textAt(const std::string &uid, const Path &below) const {
    if (below.empty()) {
        // The stored texts side by side are the tree's text: its keys in the same order.
        const auto rows = m_db->query("SELECT id, value FROM documents WHERE uid = ? ORDER BY id", {uid});
        if (rows.empty()) return "null";
        std::size_t size = 2;
        for (const auto &row : rows) size += SqliteDatabase::text(row, 0).size() + SqliteDatabase::text(row, 1).size() + 4;
        std::string text;
        text.reserve(size);
        for (const auto &row : rows) {
            text += text.empty() ? "{\"" : ",\"";
            text += SqliteDatabase::text(row, 0);
            text += "\":";
            text += SqliteDatabase::text(row, 1);
        }
        return text + "}";
    }
    if (below.size() == 1) {
        const auto rows = m_db->query("SELECT value FROM documents WHERE uid = ? AND id = ?", {uid, below[0]});
        return rows.empty() ? "null" : SqliteDatabase::text(rows[0], 0);
    }
    const auto found = document(uid, below[0]);
    const auto *value = found ? protocol::valueAt(*found, Path(below.begin() + 1, below.end())) : nullptr;
    return value ? textOf(*value) : "null";
}

std::vector<std::string> RealtimeDocuments::documentIds(const std::string &uid) const {
    std::vector<std::string> ids;
    for (const auto &row : m_db->query("SELECT id FROM documents WHERE uid = ? ORDER BY id", {uid})) {
        ids.push_back(SqliteDatabase::text(row, 0));
    }
    return ids;
}

bool RealtimeDocuments::allowed(const std::string &id, const RealtimeValue &document, std::int64_t nowMs) const {
    if (!isLowerCaseUuid(id) || !document.is_object() || depthOf(document) > kMaxDocumentDepth) return false;
    const auto expiresAt = document.find("expiresAt");
    if (expiresAt == document.end() || !expiresAt->is_number() ||
        expiresAt->get<double>() > static_cast<double>(nowMs + m_limits.maxLife.count())) {
        return false;
    }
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
                                                        std::int64_t nowMs) {
    const Path below(change.path.begin() + 2, change.path.end());
    std::set<std::string> stored;
    for (const auto &row : m_db->query("SELECT id FROM documents WHERE uid = ?", {uid})) {
        stored.insert(SqliteDatabase::text(row, 0));
    }
    // A document's tree to change, from what it holds now.
    const auto startFrom = [&](protocol::RealtimeTree &tree, const std::string &id) {
        if (!stored.contains(id)) return;
        if (auto current = document(uid, id)) tree.set({}, *current);
    };
    // The documents the change touches, as it would leave them (null: removed): the change's own
    // data where it is a whole document, else made from what they held.
    static const RealtimeValue removed;
    std::map<std::string, RealtimeValue> made;
    std::map<std::string, const RealtimeValue *> next;
    const auto madeFrom = [&](const std::string &id, protocol::RealtimeTree &document) {
        next[id] = &(made[id] = document.root());
    };
    if (!below.empty()) {
        const Path inside(below.begin() + 1, below.end());
        if (change.kind == RealtimeChange::Kind::put && inside.empty()) {
            next[below[0]] = &change.data;  // kept as stored already
        } else {
            protocol::RealtimeTree document;
            startFrom(document, below[0]);
            if (change.kind == RealtimeChange::Kind::patch) {
                document.update(inside, change.data);
            } else {
                document.set(inside, change.data);
            }
            madeFrom(below[0], document);
        }
    } else if (change.kind == RealtimeChange::Kind::put) {
        if (!change.data.is_null() && !change.data.is_object()) return {Outcome::refused};
        for (const auto &id : stored) next[id] = &removed;
        if (change.data.is_object()) {
            for (const auto &[id, document] : change.data.items()) next[id] = &document;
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
        for (auto &[id, document] : documents) madeFrom(id, document);
    }

    struct Row {
        std::string text;
        std::int64_t expiresAt;
    };
    std::map<std::string, Row> rows;  // by document id; a document not in it is removed
    std::size_t count = stored.size();
    for (const auto &[id, document] : next) {
        const bool existed = stored.contains(id);
        if (document->is_null()) {
            count -= existed ? 1 : 0;
            continue;
        }
        if (!allowed(id, *document, nowMs)) return {Outcome::refused};
        auto text = document == &change.data ? change.dataText : textOf(*document);
        if (text.size() > m_limits.maxDocumentBytes) return {Outcome::refused};
        count += existed ? 0 : 1;
        rows.emplace(id, Row{std::move(text), *expiryOf(*document)});
    }
    if (count > m_limits.maxDocumentsPerUser) return {Outcome::full};
    m_db->transaction([&] {
        for (const auto &[id, document] : next) {
            const auto row = rows.find(id);
            if (row == rows.end()) {
                m_db->run("DELETE FROM documents WHERE uid = ? AND id = ?", {uid, id});
            } else {
                m_db->run("INSERT OR REPLACE INTO documents(uid, id, value, expires_at) VALUES(?, ?, ?, ?)",
                          {uid, id, row->second.text, row->second.expiresAt});
            }
        }
    });
    WriteResult result;
    for (const auto &[id, row] : rows) {
        m_nextExpiry = std::min(m_nextExpiry.value_or(row.expiresAt), row.expiresAt);
        result.storedBytes += row.text.size();
    }
    return result;
}

std::vector<std::pair<std::string, std::string>> RealtimeDocuments::removeExpired(std::int64_t nowMs) {
    std::vector<std::pair<std::string, std::string>> removed;
    if (!m_nextExpiry || *m_nextExpiry > nowMs) return removed;
    m_db->transaction([&] {
        for (const auto &row : m_db->query("SELECT uid, id FROM documents WHERE expires_at <= ?", {nowMs})) {
            removed.emplace_back(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1));
        }
        m_db->run("DELETE FROM documents WHERE expires_at <= ?", {nowMs});
    });
    findNextExpiry();
    return removed;
}

}  // namespace tolvan::cloud
