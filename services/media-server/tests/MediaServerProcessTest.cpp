// The media server's process contract as the agent uses it: its four flags, its key file, the
// readiness answer on port 7880 and a prompt stop. Runs in a network namespace of its own.
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace tolvan::mediaserver {
namespace {

using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;
using namespace std::chrono_literals;

const std::string kLoopbackConfig =
    R"({"rtc":{"ips":{"includes":["127.0.0.1/32"]},"tcp_port":57881,"force_tcp":true,"enable_loopback_candidate":true}})";
const std::string kPublicConfig =
    R"({"rtc":{"ips":{"includes":["192.168.1.20/32"]},"tcp_port":30001,"udp_port":40001}})";

class MediaServerProcess : public ::testing::Test {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "media-server-test-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        m_keyFile = m_dir + "/livekit-keys";
        writeKeys(0600);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void writeKeys(mode_t mode, const std::string &text = "tk_0123456789abcdef01234567: secret\n") {
        std::ofstream(m_keyFile) << text;
        ::chmod(m_keyFile.c_str(), mode);
    }
    std::vector<std::string> arguments(const std::string &bind, const std::string &config) const {
        return {"--bind", bind, "--node-ip", bind == "0.0.0.0" ? "203.0.113.7" : bind, "--key-file", m_keyFile,
                "--config-body", config};
    }
    static std::unique_ptr<ServiceProcess> start(std::vector<std::string> arguments) {
        return std::make_unique<ServiceProcess>(TOLVAN_MEDIA_SERVER_EXECUTABLE, std::move(arguments),
                                                std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    }

    std::string m_dir;
    std::string m_keyFile;
};

struct RouteCase {
    const char *name;
    std::string bind;
    const std::string *config;
};
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }
class MediaServerRoute : public MediaServerProcess, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(MediaServerRoute, AnswersOnLoopbackPort7880AndStopsOnSigterm) {
    auto server = start(arguments(GetParam().bind, *GetParam().config));
    ASSERT_EQ(server->waitUntilListening(), 7880);
    LoopbackHttpClient http(7880);
    EXPECT_EQ(http.request("GET", "/").status, 200);
    const auto status = server->terminate(5s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, MediaServerRoute, ::testing::Values(
    RouteCase{"Loopback", "127.0.0.1", &kLoopbackConfig},
    RouteCase{"Public", "0.0.0.0", &kPublicConfig}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    std::function<std::vector<std::string>(MediaServerProcess &)> setUp;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
class MediaServerRefusal : public MediaServerProcess, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MediaServerRefusal, ExitsWithoutListening) {
    auto server = start(GetParam().setUp(*this));
    EXPECT_FALSE(server->waitUntilListening(5s));
    const auto status = server->waitForExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

INSTANTIATE_TEST_SUITE_P(Starts, MediaServerRefusal, ::testing::Values(
    RefusalCase{"KeyFileReadableByOthers", [](MediaServerProcess &t) {
        t.writeKeys(0644);
        return t.arguments("127.0.0.1", kLoopbackConfig);
    }},
    RefusalCase{"KeyFileReadableByGroup", [](MediaServerProcess &t) {
        t.writeKeys(0640);
        return t.arguments("127.0.0.1", kLoopbackConfig);
    }},
    RefusalCase{"KeyFileWithoutKeys", [](MediaServerProcess &t) {
        t.writeKeys(0600, "no separator\n");
        return t.arguments("127.0.0.1", kLoopbackConfig);
    }},
    RefusalCase{"KeyFileMissing", [](MediaServerProcess &t) {
        auto args = t.arguments("127.0.0.1", kLoopbackConfig);
        args[5] += ".absent";
        return args;
    }},
    RefusalCase{"ConfigNotJson", [](MediaServerProcess &t) { return t.arguments("127.0.0.1", "{rtc"); }},
    RefusalCase{"BindNotAnAddress", [](MediaServerProcess &t) { return t.arguments("localhost", kLoopbackConfig); }},
    RefusalCase{"TestControlPortNotANumber", [](MediaServerProcess &t) {
        auto args = t.arguments("127.0.0.1", kLoopbackConfig);
        args.insert(args.end(), {"--test-control-port", "78a1"});
        return args;
    }},
    RefusalCase{"FlagMissing", [](MediaServerProcess &t) {
        auto args = t.arguments("127.0.0.1", kLoopbackConfig);
        args.resize(6);
        return args;
    }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::mediaserver
