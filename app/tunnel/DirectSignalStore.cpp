#include "tunnel/DirectSignalStore.h"

#include "async/Clock.h"
#include "core/Uuid.h"
#include "log/Log.h"
#include "tunnel/DirectPeerTunnelError.h"
#include "tunnel/ListenerStartGate.h"

#include <memory>

namespace tolvan::tunnel {
namespace {

using realtimedb::Value;
using Completion = realtimedb::RealtimeDatabase::Completion;
// Temporaries with captures inside a co_await expression are destroyed twice by GCC 12, so each
// write names its start first.
using Start = std::function<void(Completion)>;

bool isFieldName(const std::string &key) {
    if (key.empty()) return false;
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// A key of an update: a field, or a candidate map, a slash and the candidate's lower-case UUID.
bool isUpdateKey(const std::string &key) {
    const auto slash = key.find('/');
    if (slash == std::string::npos) return isFieldName(key);
    const std::string map = key.substr(0, slash);
    return (map == "controllerCandidates" || map == "hostCandidates") &&
           DirectSignalStore::isLowerCaseUuid(key.substr(slash + 1));
}

[[noreturn]] void refuse() { throw DirectPeerTunnelError(DirectPeerTunnelError::Case::invalidSignal); }

}  // namespace

DirectSignalStore::DirectSignalStore(realtimedb::RealtimeDatabase &database, async::Clock &clock, std::string userID)
    : m_database(database), m_clock(clock) {
    const auto segments = protocol::splitPath(userID);
    // An id that is not exactly one key would address another place of the tree.
    if (segments && segments->size() == 1 && (*segments)[0] == userID) m_root = "directSessions/" + userID;
}

bool DirectSignalStore::isLowerCaseUuid(const std::string &text) {
    const auto parsed = protocol::Uuid::parse(text);
    return parsed && parsed->toLowerString() == text;
}

std::string DirectSignalStore::pathOf(const std::string &documentID) const {
    if (m_root.empty() || !isLowerCaseUuid(documentID)) refuse();
    return m_root + "/" + documentID;
}

QCoro::Task<> DirectSignalStore::write(std::stop_token stop,
                                       std::function<void(realtimedb::RealtimeDatabase::Completion)> start) {
    async::OneShot<bool> done;
    const auto gate = std::make_shared<ListenerStartGate>(done);
    start([gate](std::exception_ptr error) { gate->finish(error); });
    // Not cancelled when the write completes: its late finish finds the gate spent.
    m_clock.startTimer(kWriteLimit, [gate] {
        gate->finish(std::make_exception_ptr(DirectPeerTunnelError(DirectPeerTunnelError::Case::signalWriteTimedOut)));
    });
    co_await done.wait(stop);
}

QCoro::Task<> DirectSignalStore::setValue(std::stop_token stop, Value fields, std::string documentID) {
    const std::string path = pathOf(documentID);
    if (!fields.is_object()) refuse();
    Start start = [this, path, fields](Completion completion) {
        m_database.setValue(path, fields, std::move(completion));
    };
    co_await write(stop, std::move(start));
}

QCoro::Task<> DirectSignalStore::updateValues(std::stop_token stop, Value fields, std::string documentID) {
    const std::string path = pathOf(documentID);
    if (!fields.is_object()) refuse();
    for (const auto &[key, value] : fields.items()) {
        if (!isUpdateKey(key)) refuse();
    }
    Start start = [this, path, fields](Completion completion) {
        m_database.updateChildren(path, fields, std::move(completion));
    };
    co_await write(stop, std::move(start));
}

QCoro::Task<> DirectSignalStore::removeValue(std::stop_token stop, std::string documentID) {
    const std::string path = pathOf(documentID);
    Start start = [this, path](Completion completion) { m_database.removeValue(path, std::move(completion)); };
    co_await write(stop, std::move(start));
}

std::vector<DirectSignalDocument> DirectSignalStore::documentsOf(const Value &snapshot) {
    std::vector<DirectSignalDocument> documents;
    if (!snapshot.is_object()) return documents;
    for (const auto &[id, fields] : snapshot.items()) {
        if (!fields.is_object() || !isLowerCaseUuid(id)) {
            // One bad child must not hide the others' offers.
            qCWarning(log::directPeer) << "Skipped a malformed direct signalling document";
            continue;
        }
        documents.push_back({id, fields});
    }
    return documents;
}

DirectSignalStore::Handle DirectSignalStore::observeDocuments(
    std::function<void(std::vector<DirectSignalDocument>)> handler) {
    if (m_root.empty()) refuse();
    return m_database.observeValue(m_root, [handler = std::move(handler)](const Value &snapshot) {
        handler(documentsOf(snapshot));
    });
}

QCoro::Task<std::optional<std::vector<DirectSignalDocument>>> DirectSignalStore::readDocuments(std::stop_token stop) {
    if (m_root.empty()) refuse();
    // The database and the clock outlive the store, which may go while this waits.
    auto &database = m_database;
    auto &clock = m_clock;
    async::OneShot<std::optional<std::vector<DirectSignalDocument>>> seen;
    // The observer's first snapshot is the tree as it is now.
    const auto handle = observeDocuments([seen](std::vector<DirectSignalDocument> documents) {
        seen.complete(std::move(documents));
    });
    const auto timer = clock.startTimer(kWriteLimit, [seen] { seen.complete(std::nullopt); });
    const auto end = [&] {
        database.removeObserver(handle);
        clock.cancelTimer(timer);
    };
    std::optional<std::vector<DirectSignalDocument>> documents;
    try {
        documents = co_await seen.wait(stop);
    } catch (...) {
        end();
        throw;
    }
    end();
    co_return documents;
}

DirectSignalStore::Handle DirectSignalStore::observeDocument(
    const std::string &documentID, std::function<void(std::optional<DirectSignalDocument>)> handler) {
    return m_database.observeValue(pathOf(documentID),
                                   [handler = std::move(handler), documentID](const Value &snapshot) {
                                       if (!snapshot.is_object()) return handler(std::nullopt);
                                       handler(DirectSignalDocument{documentID, snapshot});
                                   });
}

void DirectSignalStore::removeObserver(Handle handle, std::optional<std::string>) { m_database.removeObserver(handle); }

}  // namespace tolvan::tunnel
