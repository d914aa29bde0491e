// Requests per second, latency percentiles and the service's peak memory at 1, 16 and 256
// connections, for the request every host sends its control plane four times a second (the
// status poll with the claim flag) and for the key set that verifiers fetch from tolvan-cloud
// over HTTPS. Each figure is measured on a fresh process of this build's service and, in the same
// run beside it, on the service of a reference build (the one before a change):
//   build/ci/bench/control_plane_poll_bench [--reference-control-plane PATH] [--reference-cloud PATH] [--seconds N]
#include "httpd/testing/DescriptorLimit.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "support/TestIdentity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvan;
using Clock = std::chrono::steady_clock;
using controlplane::testing::TestIdentity;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;

struct TempDir {
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "service-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// One request of a benchmark on a connection of its own.
struct Target {
    std::uint16_t port = 0;
    bool tls = false;
    std::string path;
    std::map<std::string, std::string> headers;
};

// A fresh service process and the request to send it.
struct Service {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ServiceProcess> process;
    Target target;
};

Service startControlPlane(const std::string &executable) {
    static const TestIdentity identity;
    Service s{std::make_unique<TempDir>(), nullptr, {}};
    s.process = std::make_unique<ServiceProcess>(
        executable, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                           {"PORT", "0"},
                                           {"DATABASE_PATH", s.dir->path + "/control-plane.sqlite3"},
                                           {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
                                           {"LIVEKIT_API_SECRET", "secret"},
                                           {"PAIRING_HASH_KEY", "pairing"},
                                           {"TOLVAN_IDENTITY_KEYS_URL", identity.publishTo(s.dir->path + "/keys.json")}});
    s.target.port = s.process->waitUntilListening().value();
    const auto token = identity.token("bench-user");
    const auto enrolled = LoopbackHttpClient(s.target.port)
                              .request("POST", "/tolvan-remote/hosts/enroll", {{"X-Account-Token", token}},
                                       R"({"displayName":"Mac"})")
                              .json();
    s.target.path = "/tolvan-remote/hosts/" + enrolled["hostDeviceId"].get<std::string>() + "/status";
    s.target.headers = {{"X-Account-Token", token},
                        {"Authorization", "Bearer " + enrolled["credential"].get<std::string>()},
                        {"X-Claim-Pending-Session", "true"}};
    return s;
}

Service startCloud(const std::string &executable) {
    Service s{std::make_unique<TempDir>(), nullptr, {}};
    s.process = std::make_unique<ServiceProcess>(executable, std::vector<std::string>{"--data-dir", s.dir->path, "--port", "0"},
                                                 std::map<std::string, std::string>{});
    s.target = {s.process->waitUntilListening().value(), true, "/identity/v1/jwks.json", {}};
    return s;
}

struct Figures {
    double requestsPerSecond = 0;
    double p50Us = 0, p99Us = 0;
    double peakMiB = 0;
    std::size_t failures = 0;
};

// `connections` clients, each on its own thread and connection, send the request one after the
// other for `seconds`.
Figures measure(const std::function<Service()> &start, int connections, double seconds) {
    const Service service = start();
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> go{false};
    Clock::time_point until;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            auto &mine = latencies[static_cast<std::size_t>(i)];
            mine.reserve(1 << 16);
            std::optional<LoopbackHttpClient> client;
            while (!go) std::this_thread::yield();
            while (Clock::now() < until) {
                if (!client) client.emplace(service.target.port, service.target.tls);
                const auto begin = Clock::now();
                try {
                    if (client->request("GET", service.target.path, service.target.headers).status != 200) ++failures;
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
                } catch (const std::runtime_error &) {
                    ++failures;
                    client.reset();
                }
            }
        });
    }
    const auto begin = Clock::now();
    until = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double> all;
    for (const auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto percentile = [&](double p) {
        return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
    };
    return {static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99),
            static_cast<double>(service.process->peakResidentKiB()) / 1024.0, failures.load()};
}

void printRow(const char *request, const char *build, int connections, const Figures &f) {
    std::printf("%-12s %-10s %6d %12.0f %10.0f %10.0f %10.1f %9zu\n", request, build, connections, f.requestsPerSecond,
                f.p50Us, f.p99Us, f.peakMiB, f.failures);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    httpd::testing::raiseDescriptorLimit(4096);
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const double seconds = options.count("--seconds") ? std::stod(options["--seconds"]) : 3.0;

    struct Kind {
        const char *request;
        std::string current;
        std::string reference;
        Service (*start)(const std::string &);
    };
    const Kind kinds[] = {
        {"status-poll", TOLVAN_CONTROL_PLANE_EXECUTABLE, options["--reference-control-plane"], startControlPlane},
        {"key-set", TOLVAN_CLOUD_EXECUTABLE, options["--reference-cloud"], startCloud},
    };
    std::printf("%-12s %-10s %6s %12s %10s %10s %10s %9s\n", "request", "build", "conns", "req/s", "p50 us", "p99 us",
                "peak MiB", "failures");
    for (const auto &kind : kinds) {
        for (const int connections : {1, 16, 256}) {
            if (!kind.reference.empty()) {
                printRow(kind.request, "reference", connections,
                         measure([&] { return kind.start(kind.reference); }, connections, seconds));
            }
            printRow(kind.request, "this", connections,
                     measure([&] { return kind.start(kind.current); }, connections, seconds));
        }
    }
    return 0;
}
