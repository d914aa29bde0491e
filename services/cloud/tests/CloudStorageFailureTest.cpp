// tolvan-cloud whose data folder is full: a realtime database write it cannot store is answered
// with the service's error, and the cloud serves on with everything it stored before. The folder
// is a small tmpfs in a mount namespace of the cloud's own (unshare), seen by nobody else and gone
// with the process.
#include "TokenSigner.h"

#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace tolvan::cloud {
namespace {

using httpd::testing::HttpReply;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;
using Json = nlohmann::json;

constexpr const char *kIssuer = "https://127.0.0.1/identity/storage";
constexpr const char *kAudience = "storage";

std::string makeTempDir(const char *name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    return ::mkdtemp(pattern.data());
}

class CloudStorageFailure : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        m_keys = makeTempDir("cloud-storage-keys");
        m_mount = makeTempDir("cloud-storage");
        // The identity key is made outside, so that the test can sign the tokens the cloud checks.
        m_signer = std::make_unique<TokenSigner>(QString::fromStdString(m_keys));
    }
    void TearDown() override {
        m_cloud.reset();
        std::filesystem::remove_all(m_keys);
        std::filesystem::remove_all(m_mount);
    }

    // Whether this process may make a mount namespace with a tmpfs of its own.
    bool mayMount() const {
        const auto probe = "unshare --mount -- mount -t tmpfs tmpfs '" + m_mount + "' >/dev/null 2>&1";
        return std::system(probe.c_str()) == 0;
    }

    // The cloud on a tmpfs of `size` holding what the keys' folder holds.
    void start(const std::string &size) {
        m_cloud = std::make_unique<ServiceProcess>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--mount", "--", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=" + size + " tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
                                     "shift 2 && exec \"$@\"",
                                     "sh", m_mount, m_keys, TOLVAN_CLOUD_EXECUTABLE, "--data-dir", m_mount, "--port",
                                     "0", "--issuer", kIssuer, "--audience", kAudience},
            std::map<std::string, std::string>{});
        const auto port = m_cloud->waitUntilListening();
        ASSERT_TRUE(port) << "tolvan-cloud did not start on its tmpfs";
        m_port = *port;
    }

    std::string target(const std::string &uid, const std::string &below = {}) const {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        const auto token = m_signer->sign({{"iss", kIssuer}, {"aud", kAudience}, {"sub", uid}, {"exp", now + 3600}});
        return "/realtimedb/directSessions/" + uid + (below.empty() ? "" : "/" + below) +
               ".json?auth=" + token.toStdString();
    }
    HttpReply call(const std::string &method, const std::string &path, const std::string &body = {}) {
        return LoopbackHttpClient(m_port, true).request(method, path, {}, body);
    }

    std::string m_keys;
    std::string m_mount;
    std::unique_ptr<TokenSigner> m_signer;
    std::unique_ptr<ServiceProcess> m_cloud;
    std::uint16_t m_port = 0;
};

std::string documentId(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "0f8e2d4c-6b1a-4c3e-9f7d-%012x", n);
    return id;
}

TEST_F(CloudStorageFailure, AWriteTheFullFolderCannotTakeIsAnsweredAndTheCloudServesOn) {
    if (!mayMount()) GTEST_SKIP() << "this process may not mount a tmpfs of its own";
    ASSERT_NO_FATAL_FAILURE(start("1m"));
    const auto expiresAt = double(std::time(nullptr)) * 1000 + 120'000;
    // Documents of 60 KB until the folder takes no more.
    Json stored = Json::object();
    HttpReply refused;
    for (int i = 0; i < 40; ++i) {
        const Json document{{"offer", std::string(60'000, char('a' + i % 26))}, {"expiresAt", expiresAt}};
        const auto reply = call("PUT", target("alice", documentId(i)), document.dump());
        if (reply.status != 200) {
            refused = reply;
            break;
        }
        stored[documentId(i)] = document;
    }
    ASSERT_EQ(refused.status, 500) << "the folder never filled up: " << stored.size() << " documents stored";
    EXPECT_EQ(refused.json(), Json::parse(R"({"error":"Internal server error."})"));
    ASSERT_GT(stored.size(), 0u);

    // The cloud is still there, with every document it took, and refuses the next write the same way.
    const auto after = call("GET", target("alice"));
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.json(), stored);
    EXPECT_EQ(call("PUT", target("bob", documentId(0)), Json{{"offer", std::string(60'000, 'x')}, {"expiresAt", expiresAt}}.dump())
                  .status,
              500);
    EXPECT_EQ(call("GET", target("alice", documentId(0))).json(), stored[documentId(0)]);
}

}  // namespace
}  // namespace tolvan::cloud
