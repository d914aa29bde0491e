// The control plane started as the agent starts it: no arguments, exactly the agent's
// environment, the fixed port 8080. Runs in a network namespace of its own.
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace tolvan::controlplane {
namespace {

using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;

TEST(ControlPlaneAgentEnvironment, ServesHealthOnPort8080WithItsDatabaseAndStopsOnSigterm) {
    std::string pattern = (std::filesystem::temp_directory_path() / "control-plane-agent-XXXXXX").string();
    const std::string dir = ::mkdtemp(pattern.data());
    const std::string database = dir + "/control-plane.sqlite3";
    ServiceProcess process(TOLVAN_CONTROL_PLANE_EXECUTABLE, {},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", dir},
                            {"TMPDIR", "/tmp"},
                            {"HOST", "127.0.0.1"},
                            {"PORT", "8080"},
                            {"DATABASE_PATH", database},
                            {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
                            {"LIVEKIT_API_SECRET", std::string(64, 'a')},
                            {"PAIRING_HASH_KEY", std::string(64, 'b')},
                            {"HOST_RECOVERY_KEY", std::string(64, 'c')},
                            {"TOLVAN_REMOTE_HOST_MODE", "1"}});
    ASSERT_EQ(process.waitUntilListening(), 8080);

    LoopbackHttpClient http(8080);
    EXPECT_EQ(http.request("GET", "/tolvan-remote/health").status, 200);
    // No identity service answers in here: token checks cannot be made, which is not the caller's fault.
    const auto enroll = http.request("POST", "/tolvan-remote/hosts/enroll", {{"X-Account-Token", "a.b.c"}},
                                     R"({"displayName":"Mac"})");
    EXPECT_TRUE(enroll.status == 401 || enroll.status == 503) << enroll.body;

    struct stat info {};
    ASSERT_EQ(::stat(database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The application's data migration counts host rows with exactly this statement.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM devices WHERE kind='host'", -1, &count, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);

    const auto status = process.terminate(std::chrono::seconds(5));
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvan::controlplane
