// A quiet user's signalling writes to tolvan-cloud's realtime database, each heard by a stream of
// its own, alone and while one other account fills all it may: 64 documents of many small members,
// 16 streams on its whole tree, and writes of its own without a pause. Latency percentiles, writes
// per second and the cloud's peak memory, on a fresh cloud of this build and, in the same run beside
// it, of a reference build (the one before a change):
//   build/ci/bench/realtimedb_isolation_bench [--reference-cloud PATH] [--writes N] [--seconds S]
#include "TokenSigner.h"
#include "httpd/testing/DescriptorLimit.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/RawConnection.h"
#include "httpd/testing/ServiceProcess.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::RawConnection;
using httpd::testing::ServiceProcess;
using Json = nlohmann::json;

constexpr const char *kIssuer = "https://issuer.example/bench";
constexpr const char *kAudience = "bench";
constexpr int kDocuments = 64;
constexpr int kStreams = 16;

std::string documentId(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "0f8e2d4c-6b1a-4c3e-9f7d-%012x", n);
    return id;
}

// A fresh cloud and the means to sign its users' tokens.
struct Cloud {
    explicit Cloud(const std::string &executable) {
        process = std::make_unique<ServiceProcess>(
            executable,
            std::vector<std::string>{"--data-dir", dir.path().toStdString(), "--port", "0", "--issuer", kIssuer,
                                     "--audience", kAudience},
            std::map<std::string, std::string>{});
        port = process->waitUntilListening().value();
        keys = std::make_unique<cloud::TokenSigner>(dir.path());
    }
    std::string target(const std::string &uid, const std::string &below, const char *query = "") const {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        const auto token = keys->sign({{"iss", kIssuer}, {"aud", kAudience}, {"sub", uid}, {"exp", now + 3600}});
        return "/realtimedb/directSessions/" + uid + (below.empty() ? "" : "/" + below) + ".json?auth=" + token.toStdString() +
               query;
    }
    QTemporaryDir dir;
    std::unique_ptr<ServiceProcess> process;
    std::unique_ptr<cloud::TokenSigner> keys;
    std::uint16_t port = 0;
};

// Streams read on a thread of their own for as long as they live, so that none falls behind.
class Listeners {
public:
    Listeners(const Cloud &cloud, const std::vector<std::string> &targets) {
        for (const auto &target : targets) {
            m_connections.push_back(std::make_unique<RawConnection>(cloud.port, RawConnection::Options{.tls = true}));
            m_connections.back()->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
        }
        m_reader = std::thread([this] {
            while (!m_stop) {
                for (auto &c : m_connections) {
                    c->receiveSome(256 * 1024, 1ms);
                }
            }
        });
    }
    ~Listeners() {
        m_stop = true;
        m_reader.join();
    }

private:
    std::vector<std::unique_ptr<RawConnection>> m_connections;
    std::atomic<bool> m_stop = false;
    std::thread m_reader;
};

struct Figures {
    std::size_t writes = 0;
    double p50Ms = 0, p99Ms = 0, perSecond = 0;
};

// The quiet user's writes, one after the other, until `count` or `limit` is reached.
Figures quietWrites(const Cloud &cloud, int count, std::chrono::seconds limit) {
    LoopbackHttpClient client(cloud.port, true);
    std::vector<double> latencies;
    const auto begin = Clock::now();
    for (int i = 0; i < count && Clock::now() - begin < limit; ++i) {
        const auto target = cloud.target("bob", documentId(0), "&print=silent");
        const auto start = Clock::now();
        if (client.request("PUT", target, {}, Json{{"state", "offered"}, {"n", i}}.dump()).status != 204) continue;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    return {latencies.size(), percentile(0.5), percentile(0.99), static_cast<double>(latencies.size()) / elapsed};
}

void printRow(const char *build, const char *load, const Figures &f, const Cloud &cloud) {
    std::printf("%-10s %-28s %7zu %9.2f %9.2f %9.1f %9.1f\n", build, load, f.writes, f.p50Ms, f.p99Ms, f.perSecond,
                static_cast<double>(cloud.process->peakResidentKiB()) / 1024.0);
    std::fflush(stdout);
}

void run(const char *build, const std::string &executable, int writes, std::chrono::seconds limit) {
    Cloud cloud(executable);
    const Listeners own(cloud, {cloud.target("bob", documentId(0))});
    printRow(build, "alone", quietWrites(cloud, writes, limit), cloud);

    Json members = Json::object();
    for (int i = 0; i < 4'500; ++i) members["m" + std::to_string(i)] = i;
    const std::string document = Json{{"state", members}}.dump();
    {
        LoopbackHttpClient client(cloud.port, true);
        for (int i = 0; i < kDocuments; ++i) client.request("PUT", cloud.target("mallory", documentId(i), "&print=silent"), {}, document);
    }
    const Listeners hers(cloud, std::vector<std::string>(kStreams, cloud.target("mallory", "")));
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        LoopbackHttpClient client(cloud.port, true);
        for (int i = 0; !stop; ++i) {
            client.request("PATCH", cloud.target("mallory", documentId(i % kDocuments), "&print=silent"), {},
                           Json{{"state/m1", i}}.dump());
        }
    });
    printRow(build, "beside one account at bounds", quietWrites(cloud, writes, limit), cloud);
    stop = true;
    writer.join();
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    httpd::testing::raiseDescriptorLimit(1024);
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const int writes = options.count("--writes") ? std::stoi(options["--writes"]) : 200;
    const auto limit = std::chrono::seconds(options.count("--seconds") ? std::stoi(options["--seconds"]) : 60);
    std::printf("%-10s %-28s %7s %9s %9s %9s %9s\n", "build", "load", "writes", "p50 ms", "p99 ms", "writes/s", "peak MiB");
    if (options.count("--reference-cloud")) run("reference", options["--reference-cloud"], writes, limit);
    run("this", TOLVAN_CLOUD_EXECUTABLE, writes, limit);
    return 0;
}
