#pragma once
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "TestIdentity.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tolvan::controlplane::testing {

using httpd::testing::HttpReply;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;

struct Installation {
    std::string id;  // as the service wrote it
    std::string credential;
};

// A control-plane process on a free loopback port (of m_listenAddress) with its own database and
// identity keys.
class ControlPlaneFixture : public ::testing::Test {
protected:
    static constexpr const char *kMediaKey = "tk_0123456789abcdef01234567";
    static constexpr const char *kMediaSecret = "media-secret-for-tests";
    static constexpr const char *kRecoveryKey = "5f0c3a9e1b7d4c28a6e0f3b1d9c7a5e3f1b9d7c5a3e1f0b8d6c4a2e0f8b6d4c2";

    void SetUp() override;
    void TearDown() override;

    void startService();
    std::map<std::string, std::string> environment() const;

    // One call with the account token of `user` (none when empty) and an optional credential.
    HttpReply call(const std::string &method, const std::string &path, const std::string &user,
                   const std::optional<std::string> &credential = {}, const std::string &body = {},
                   std::map<std::string, std::string> headers = {});
    Installation enrollHost(const std::string &user, const std::string &name = "Studio Mac");
    Installation enrollClient(const std::string &user, const std::string &name = "Travel Mac");
    HttpReply status(const Installation &host, const std::string &user, bool claim);
    HttpReply requestSession(const Installation &client, const Installation &host, const std::string &user);
    // A count from the database file itself, as the application's data migration reads it.
    std::int64_t countRows(const std::string &sql) const;
    // Runs statements on the database file while the service is stopped; false on an error.
    bool changeDatabase(const std::string &sql) const;

    std::string m_listenAddress = "127.0.0.1";  // where the service listens, set before SetUp()
    std::string m_dir;
    std::string m_keysUrl;
    TestIdentity m_identity;
    std::unique_ptr<ServiceProcess> m_process;
    std::unique_ptr<LoopbackHttpClient> m_http;
};

}  // namespace tolvan::controlplane::testing
