// Requests per second and latency percentiles of the host-status poll with the claim flag, the
// request every host sends four times a second, against a control-plane process on loopback.
//   build/<preset>/bench/control_plane_poll_bench
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "support/TestIdentity.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

using namespace tolvan;
using controlplane::testing::TestIdentity;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;

// One service and one enrolled host for the whole run.
struct PollTarget {
    PollTarget() {
        std::string pattern = (std::filesystem::temp_directory_path() / "control-plane-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        process = std::make_unique<ServiceProcess>(
            TOLVAN_CONTROL_PLANE_EXECUTABLE, std::vector<std::string>{},
            std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                               {"PORT", "0"},
                                               {"DATABASE_PATH", dir + "/control-plane.sqlite3"},
                                               {"LIVEKIT_API_KEY", "tk_0123456789abcdef01234567"},
                                               {"LIVEKIT_API_SECRET", "secret"},
                                               {"PAIRING_HASH_KEY", "pairing"},
                                               {"TOLVAN_IDENTITY_KEYS_URL", identity.publishTo(dir + "/keys.json")}});
        port = process->waitUntilListening().value();
        token = identity.token("bench-user");
        LoopbackHttpClient http(port);
        const auto enrolled =
            http.request("POST", "/tolvan-remote/hosts/enroll", {{"X-Account-Token", token}}, R"({"displayName":"Mac"})")
                .json();
        path = "/tolvan-remote/hosts/" + enrolled["hostDeviceId"].get<std::string>() + "/status";
        credential = "Bearer " + enrolled["credential"].get<std::string>();
    }
    ~PollTarget() {
        process.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    TestIdentity identity;
    std::unique_ptr<ServiceProcess> process;
    std::uint16_t port = 0;
    std::string token, path, credential;
};

PollTarget &target() {
    static PollTarget t;
    return t;
}

void HostStatusPoll(benchmark::State &state) {
    PollTarget &t = target();
    LoopbackHttpClient http(t.port);
    const std::map<std::string, std::string> headers{
        {"X-Account-Token", t.token}, {"Authorization", t.credential}, {"X-Claim-Pending-Session", "true"}};
    std::vector<double> latenciesUs;
    latenciesUs.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = http.request("GET", t.path, headers);
        latenciesUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (reply.status != 200) {
            state.SkipWithError("the poll was refused");
            break;
        }
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    const auto percentile = [&](double p) {
        return latenciesUs.empty() ? 0.0 : latenciesUs[static_cast<std::size_t>(p * static_cast<double>(latenciesUs.size() - 1))];
    };
    state.SetItemsProcessed(state.iterations());  // items per second: requests per second
    state.counters["p50_us"] = benchmark::Counter(percentile(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(0.99), benchmark::Counter::kAvgThreads);
}
// One connection is one host; several show how the single-threaded service shares itself.
BENCHMARK(HostStatusPoll)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

}  // namespace

BENCHMARK_MAIN();
