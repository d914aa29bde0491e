/*
 * Runs the real control-plane executable as a separate process for each test and speaks to it over
 * loopback HTTP. SetUp makes a temporary directory, publishes the test identity's keys there and
 * starts the service with an environment pointing at both. The enroll, status and session helpers
 * all go through call(), which adds the account token and the installation's credential.
 * countRows() and changeDatabase() bypass HTTP and open the service's SQLite file directly, so a
 * test can check or alter stored state.
 */
#include "ControlPlaneFixture.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace tolvan::controlplane::testing {

void ControlPlaneFixture::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "control-plane-test-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer. The
    // directory must exist before the keys are written into it, and m_keysUrl must be set before
    // startService() reads it through environment().
    m_dir = ::mkdtemp(pattern.data());
    m_keysUrl = m_identity.publishTo(m_dir + "/keys.json");
    startService();
}

void ControlPlaneFixture::TearDown() {
    m_http.reset();
    m_process.reset();
    std::filesystem::remove_all(m_dir);
}

// Built afresh at each start, so a changed m_listenAddress applies from the next startService().
// The database path stays the same within a test, so a restart finds the earlier data. Port 0 lets
// the system choose a free port, which startService() then learns from the process.
std::map<std::string, std::string> ControlPlaneFixture::environment() const {
    return {{"HOST", m_listenAddress},
            {"PORT", "0"},
            {"DATABASE_PATH", m_dir + "/control-plane.sqlite3"},
            {"LIVEKIT_API_KEY", kMediaKey},
            {"LIVEKIT_API_SECRET", kMediaSecret},
            {"PAIRING_HASH_KEY", "pairing-hash-key-for-tests"},
            {"HOST_RECOVERY_KEY", kRecoveryKey},
            {"TOLVAN_REMOTE_HOST_MODE", "1"},
            {"TOLVAN_IDENTITY_KEYS_URL", m_keysUrl}};
}

void ControlPlaneFixture::startService() {
    m_http.reset();
    m_process = std::make_unique<ServiceProcess>(TOLVAN_CONTROL_PLANE_EXECUTABLE, std::vector<std::string>{}, environment());
    const auto port = m_process->waitUntilListening();
    // On failure this leaves the function before the empty port is dereferenced, and m_http stays
    // null.
    ASSERT_TRUE(port) << "the control plane did not start";
    m_http = std::make_unique<LoopbackHttpClient>(*port);
}

// An empty user or absent credential leaves out its header, which lets a test send unauthenticated
// requests. Headers are taken by value to be extended here; the token and credential replace
// entries the caller passed under the same names.
HttpReply ControlPlaneFixture::call(const std::string &method, const std::string &path, const std::string &user,
                                    const std::optional<std::string> &credential, const std::string &body,
                                    std::map<std::string, std::string> headers) {
    if (!user.empty()) headers["X-Account-Token"] = m_identity.token(user);
    if (credential) headers["Authorization"] = "Bearer " + *credential;
    return m_http->request(method, path, headers, body);
}

Installation ControlPlaneFixture::enrollHost(const std::string &user, const std::string &name) {
    const auto reply = call("POST", "/tolvan-remote/hosts/enroll", user, {}, nlohmann::json{{"displayName", name}}.dump());
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result. After a
    // refusal, fields missing from the JSON object become empty strings.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto j = reply.json();
    return {j.value("hostDeviceId", ""), j.value("credential", "")};
}

Installation ControlPlaneFixture::enrollClient(const std::string &user, const std::string &name) {
    const auto reply = call("POST", "/tolvan-remote/clients/enroll", user, {}, nlohmann::json{{"displayName", name}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto j = reply.json();
    return {j.value("clientDeviceId", ""), j.value("credential", "")};
}

HttpReply ControlPlaneFixture::status(const Installation &host, const std::string &user, bool claim) {
    return call("GET", "/tolvan-remote/hosts/" + host.id + "/status", user, host.credential, {},
                {{"X-Claim-Pending-Session", claim ? "true" : "false"}});
}

// Returns the reply unchecked, so a test can also examine a refusal.
HttpReply ControlPlaneFixture::requestSession(const Installation &client, const Installation &host,
                                              const std::string &user) {
    return call("POST", "/tolvan-remote/sessions", user, client.credential,
                nlohmann::json{{"hostDeviceId", host.id}}.dump());
}

// Returns the first column of the query's first row, or -1 if opening, preparing or stepping
// fails, which keeps an error apart from a count of 0.
std::int64_t ControlPlaneFixture::countRows(const std::string &sql) const {
    sqlite3 *db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2((m_dir + "/control-plane.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        // The statement must be finalized before the close, which otherwise reports the connection
        // busy and leaves it open. Finalizing null, after a failed prepare, does nothing.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// True means the SQL ran without error, even if it matched no rows. Without the create flag a
// missing database file is an error, not a new empty database.
bool ControlPlaneFixture::changeDatabase(const std::string &sql) const {
    sqlite3 *db = nullptr;
    bool done = sqlite3_open_v2((m_dir + "/control-plane.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                    SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Needed after a failed open too, since SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return done;
}

}  // namespace tolvan::controlplane::testing
