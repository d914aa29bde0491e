// tolvan-cloud against a stranger with many free accounts, each figure beside quiet users alone on
// the same build in the same run. Quiet users come from addresses of their own: each signs up,
// writes its availability and offer documents, opens its streams on them and writes on, paced as
// signalling is; the bench counts who got through and the latency of their writes. Their
// reference is the same users on an empty cloud of the same build at the same moments, a write to
// each in turn, so that both feel the same load of the shared machine.
//   accounts: 1,000 accounts at their document bound (64 documents of 64 KiB each) whose connections
//     come from one address, which holds all the streams and connections it may.
//   memory:   47 accounts × 64 full documents × 16 streams each: the cloud's resident memory at
//     rest; then, restarted on that data, its resident memory at "listening" and its start-up
//     time, beside those of an empty cloud.
//   rate:     8 accounts, each with 16 streams on its tree, rewriting full documents in a loop as
//     fast as their write rate lets them.
//   build/ci/bench/realtimedb_isolation_bench [--scenario accounts|memory|rate|all] [--accounts N] [--cloud PATH]
// A full document is 64 KiB, the most the rules take: of many small members, the dearest to
// parse, where the cloud's work and memory are measured, and of one long text where they are not. The accounts' tokens are signed with the cloud's own key, as the identity half signs them.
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
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
constexpr const char *kApiKey = "bench-key";
constexpr int kDocuments = 64;
constexpr int kStreamsPerUser = 16;
constexpr std::size_t kFullDocumentBytes = 64 * 1024;

std::string documentId(int n) {
    char id[37];
    std::snprintf(id, sizeof id, "0f8e2d4c-6b1a-4c3e-9f7d-%012x", n);
    return id;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A document of one long text, the largest the rules take, that expires `life` from now.
std::string largestDocument(std::chrono::milliseconds life = 230s) {
    Json document{{"offer", ""}, {"expiresAt", nowMs() + double(life.count())}};
    document["offer"] = std::string(kFullDocumentBytes - document.dump().size(), 'v');
    return document.dump();
}

// A document of many small members, as near the largest the rules take as they come, that
// expires `life` from now: the dearest to parse.
std::string fullDocument(std::chrono::milliseconds life = 230s) {
    Json document{{"state", Json::object()}, {"expiresAt", nowMs() + double(life.count())}};
    for (int i = 0;; ++i) {
        document["state"]["m" + std::to_string(i)] = i;
        if (document.dump().size() > kFullDocumentBytes - 16) {
            document["state"].erase("m" + std::to_string(i));
            return document.dump();
        }
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A cloud on a data folder of its own (kept over restarts).
// The cloud executable the scenarios run: this build's, or another build's (--cloud).
std::string g_executable = TOLVAN_CLOUD_EXECUTABLE;

class Cloud {
public:
    Cloud() { start(); }
    // Starts the cloud and waits until it listens; how long that took.
    Clock::duration start() {
        const auto begin = Clock::now();
        m_process = std::make_unique<ServiceProcess>(
            g_executable,
            std::vector<std::string>{"--data-dir", m_dir.path().toStdString(), "--port", "0", "--issuer", kIssuer,
                                     "--audience", kAudience, "--api-key", kApiKey},
            std::map<std::string, std::string>{});
        const auto port = m_process->waitUntilListening(60s);
        if (!port) throw std::runtime_error("tolvan-cloud did not start");
        const auto took = Clock::now() - begin;
        m_port = *port;
        if (!m_keys) m_keys = std::make_unique<cloud::TokenSigner>(m_dir.path());
        return took;
    }
    void stop() {
        m_process->terminate(60s);
        m_process.reset();
    }
    std::string target(const std::string &uid, const std::string &below, const char *query = "") const {
        return "/realtimedb/directSessions/" + uid + (below.empty() ? "" : "/" + below) + ".json?auth=" + token(uid) +
               query;
    }
    // An ID token of `uid` for the next hour, signed once.
    std::string token(const std::string &uid) const {
        const std::lock_guard lock(m_tokensLock);
        auto &token = m_tokens[uid];
        if (token.empty()) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            token = m_keys->sign({{"iss", kIssuer}, {"aud", kAudience}, {"sub", uid}, {"exp", now + 3600}}).toStdString();
        }
        return token;
    }
    std::uint16_t port() const { return m_port; }
    double residentMiB() const { return static_cast<double>(m_process->residentKiB()) / 1024.0; }
    double peakMiB() const { return static_cast<double>(m_process->peakResidentKiB()) / 1024.0; }
    // The database files' bytes.
    double storedMiB() const {
        std::uintmax_t bytes = 0;
        for (const auto &entry : std::filesystem::directory_iterator(m_dir.path().toStdString() + "/realtimedb"))
            bytes += entry.file_size();
        return static_cast<double>(bytes) / (1024.0 * 1024.0);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ServiceProcess> m_process;
    std::unique_ptr<cloud::TokenSigner> m_keys;
    mutable std::mutex m_tokensLock;
    mutable std::map<std::string, std::string> m_tokens;
    std::uint16_t m_port = 0;
};

// Event streams, read on a thread of their own for as long as they live, so that none falls
// behind. Each stream's status is known once its head came.
class Listeners {
public:
    Listeners(const Cloud &cloud, const std::vector<std::pair<std::string, std::string>> &targets) {
        for (const auto &[target, source] : targets) {
            m_streams.push_back({std::make_unique<RawConnection>(
                cloud.port(), RawConnection::Options{.tls = true, .sourceAddress = source})});
            m_streams.back().connection->send("GET " + target +
                                              " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
        }
        m_reader = std::thread([this] {
            while (!m_stop) {
                bool any = false;
                for (auto &s : m_streams) {
                    while (const auto bytes = s.connection->receiveSome(256 * 1024, 0ms)) {
                        any = true;
                        s.bytes += bytes->size();
                        if (s.status == 0 && s.bytes >= 12) s.status = std::stoi(bytes->substr(9, 3));
                    }
                }
                if (!any) std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Listeners() {
        m_stop = true;
        m_reader.join();
    }
    // Waits until every stream has its head and at least `bytes` (or was refused); how many are open.
    std::size_t waitFor(std::size_t bytes, std::chrono::seconds limit) const {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const bool all = std::all_of(m_streams.begin(), m_streams.end(), [&](const auto &s) {
                return s.status != 0 && (s.status != 200 || s.bytes >= bytes);
            });
            if (all) break;
            std::this_thread::sleep_for(20ms);
        }
        return static_cast<std::size_t>(
            std::count_if(m_streams.begin(), m_streams.end(), [](const auto &s) { return s.status == 200; }));
    }
    std::size_t size() const { return m_streams.size(); }
    int status(std::size_t i) const { return m_streams[i].status; }

private:
    struct Stream {
        std::unique_ptr<RawConnection> connection;
        std::atomic<std::size_t> bytes = 0;
        std::atomic<int> status = 0;
        Stream(std::unique_ptr<RawConnection> c) : connection(std::move(c)) {}
        Stream(Stream &&other) noexcept : connection(std::move(other.connection)), bytes(other.bytes.load()), status(other.status.load()) {}
    };
    std::vector<Stream> m_streams;
    std::atomic<bool> m_stop = false;
    std::thread m_reader;
};

struct Latency {
    std::size_t writes = 0;
    double p50 = 0, p99 = 0, max = 0;
};

Latency latencyOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double p) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
    };
    return {samples.size(), at(0.5), at(0.99), samples.empty() ? 0.0 : samples.back()};
}

struct QuietRun {
    int users = 0;
    int through = 0;  // signed up, wrote both documents, had both streams
    Latency latency;
};

// `users` quiet users, each from an address of its own below `network`, sign up, write their
// availability and offer, open a stream on their tree and one on their offer, then write their
// availability `writes` times, 20 ms apart, as a listening host's signalling would (and faster).
// Each does so on every one of `clouds` side by side, a write to each in turn, so that the clouds'
// figures come from the same moments of a shared machine.
std::vector<QuietRun> quietUsers(const std::vector<const Cloud *> &clouds, const std::string &network, int users,
                                 int writes, int round) {
    std::vector<QuietRun> runs(clouds.size(), QuietRun{users, 0, {}});
    std::vector<std::vector<double>> samples(clouds.size());
    for (int u = 0; u < users; ++u) {
        const auto source = network + std::to_string(u + 1);
        const auto host = documentId(1'000'000 + u), offer = documentId(2'000'000 + u);
        const auto availability = [&](int n) {
            return Json{{"hostDeviceId", host}, {"state", "listening"}, {"updatedAt", nowMs()}, {"n", n},
                        {"expiresAt", nowMs() + 60'000}, {"schemaVersion", 1}}
                .dump();
        };
        struct Quiet {
            std::unique_ptr<LoopbackHttpClient> client;
            std::string uid, token;
            std::unique_ptr<Listeners> streams;
            std::string path(const std::string &below) const {
                return "/realtimedb/directSessions/" + uid + (below.empty() ? "" : "/" + below) + ".json?auth=" + token;
            }
        };
        std::vector<Quiet> quiet(clouds.size());
        for (std::size_t c = 0; c < clouds.size(); ++c) {
            auto &q = quiet[c];
            q.client = std::make_unique<LoopbackHttpClient>(clouds[c]->port(), true, source);
            const auto email = "quiet-" + std::to_string(round) + "-" + std::to_string(u) + "@example.com";
            const auto signedUp =
                q.client->request("POST", std::string("/identity/v1/accounts:signUp?key=") + kApiKey,
                                  {{"Content-Type", "application/json"}},
                                  Json{{"email", email}, {"password", "secret1"}, {"returnSecureToken", true}}.dump());
            if (signedUp.status != 200) {
                std::fprintf(stderr, "sign-up from %s: %d %s\n", source.c_str(), signedUp.status, signedUp.body.c_str());
                q.client.reset();
                continue;
            }
            q.uid = signedUp.json()["localId"].get<std::string>();
            q.token = signedUp.json()["idToken"].get<std::string>();
            const Json offerDocument{{"hostDeviceId", host},       {"controllerDeviceId", documentId(3'000'000 + u)},
                                     {"offer", std::string(3000, 'v')}, {"answer", ""},
                                     {"state", "offered"},         {"createdAt", nowMs()},
                                     {"expiresAt", nowMs() + 180'000}, {"schemaVersion", 1}};
            const bool wrote =
                q.client->request("PUT", q.path(host) + "&print=silent", {}, availability(0)).status == 204 &&
                q.client->request("PUT", q.path(offer) + "&print=silent", {}, offerDocument.dump()).status == 204;
            q.streams = std::make_unique<Listeners>(
                *clouds[c], std::vector<std::pair<std::string, std::string>>{{q.path(""), source}, {q.path(offer), source}});
            const bool streamed = q.streams->waitFor(1, 30s) == 2;
            runs[c].through += wrote && streamed ? 1 : 0;
        }
        for (int i = 1; i <= writes; ++i) {
            for (std::size_t c = 0; c < clouds.size(); ++c) {
                if (!quiet[c].client) continue;
                const auto start = Clock::now();
                const auto status = quiet[c].client->request("PUT", quiet[c].path(host) + "&print=silent", {}, availability(i)).status;
                if (status == 204) {
                    samples[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                } else {
                    std::fprintf(stderr, "a quiet write was refused: %d\n", status);
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    for (std::size_t c = 0; c < clouds.size(); ++c) runs[c].latency = latencyOf(std::move(samples[c]));
    return runs;
}

QuietRun quietUsers(const Cloud &cloud, const std::string &network, int users, int writes, int round) {
    return quietUsers(std::vector<const Cloud *>{&cloud}, network, users, writes, round)[0];
}

void printQuiet(const char *load, const QuietRun &run) {
    std::printf("  %-44s %3d/%-3d %7zu %9.2f %9.2f %9.2f\n", load, run.through, run.users, run.latency.writes,
                run.latency.p50, run.latency.p99, run.latency.max);
    std::fflush(stdout);
}

void printQuietHead(const char *title) {
    std::printf("%s\n  %-44s %7s %7s %9s %9s %9s\n", title, "quiet users", "through", "writes", "p50 ms", "p99 ms",
                "max ms");
}

// The ratio of the p99 latencies; none measured beside counts as missed.
double ratioOf(const QuietRun &beside, const QuietRun &alone) {
    if (beside.latency.writes == 0 || alone.latency.writes == 0) return std::numeric_limits<double>::infinity();
    return beside.latency.p99 / alone.latency.p99;
}

void printGoal(const char *goal, double value, double bound, const char *unit) {
    std::printf("  goal: %-48s %9.2f %s (bound %.2f %s) %s\n", goal, value, unit, bound, unit,
                value <= bound ? "met" : "MISSED");
    std::fflush(stdout);
}

// Writes `documents` full documents for each of `uids`, from `sources` (one connection each, side
// by side); how many were refused.
int fill(const Cloud &cloud, const std::vector<std::string> &uids, int documents, const std::vector<std::string> &sources,
         const std::string &document) {
    std::atomic<std::size_t> next = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> writers;
    for (const auto &source : sources) {
        writers.emplace_back([&, source] {
            LoopbackHttpClient client(cloud.port(), true, source);
            for (std::size_t job; (job = next++) < uids.size() * std::size_t(documents);) {
                const auto &uid = uids[job / std::size_t(documents)];
                const auto id = documentId(int(job % std::size_t(documents)));
                if (client.request("PUT", cloud.target(uid, id, "&print=silent"), {}, document).status != 204) ++refused;
            }
        });
    }
    for (auto &w : writers) w.join();
    return refused;
}

void accountsScenario(int accounts) {
    std::printf("\n== %d accounts at their document bound, their connections from one address (127.0.2.1)\n", accounts);
    Cloud cloud, reference;
    printQuietHead("");
    printQuiet("before them", quietUsers(cloud, "127.0.1.", 8, 25, 0));

    // Of the largest size; one long text each, so that the cloud takes them all within their life.
    const auto document = largestDocument();
    std::vector<std::string> uids;
    for (int i = 0; i < accounts; ++i) uids.push_back("stranger-" + std::to_string(i));
    const auto begin = Clock::now();
    const int refused = fill(cloud, uids, kDocuments, std::vector<std::string>(32, "127.0.2.1"), document);
    std::printf("  filled %d x %d documents of %zu bytes in %.1f s (%d refused); database %.0f MiB, cloud %.0f MiB\n",
                accounts, kDocuments, document.size(), seconds(Clock::now() - begin), refused, cloud.storedMiB(),
                cloud.residentMiB());
    // The address at its stream bound (64) on the accounts' full trees, and one stream more; the
    // rest of its connections held idle.
    std::vector<std::pair<std::string, std::string>> targets;
    for (int i = 0; i <= 64; ++i) targets.emplace_back(cloud.target(uids[std::size_t(i) % uids.size()], ""), "127.0.2.1");
    const Listeners theirs(cloud, targets);
    const auto open = theirs.waitFor(std::size_t(kDocuments) * document.size(), 120s);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 128; ++i) {
        try {
            idle.push_back(std::make_unique<RawConnection>(cloud.port(), RawConnection::Options{.tls = true, .sourceAddress = "127.0.2.1"}));
        } catch (const std::runtime_error &) {
        }
    }
    std::printf("  their address: %zu of %zu streams open (the last %d), cloud %.0f MiB\n", open, theirs.size(),
                theirs.status(theirs.size() - 1), cloud.residentMiB());
    const auto runs = quietUsers({&cloud, &reference}, "127.0.1.", 8, 60, 1);
    const auto &beside = runs[0], &alone = runs[1];
    printQuiet("alone, on an empty cloud at the same time", alone);
    printQuiet("beside them", beside);
    std::printf("  every quiet user got through: %s\n", beside.through == beside.users ? "met" : "MISSED");
    printGoal("quiet write p99 / alone", ratioOf(beside, alone), 2.0, "x");
    idle.clear();
    cloud.stop();
    const auto started = cloud.start();
    std::printf("  restarted on its %.0f MiB: listening after %.3f s with %.0f MiB\n", cloud.storedMiB(),
                seconds(started), cloud.residentMiB());
}

void memoryScenario() {
    constexpr int kAccounts = 47;
    std::printf("\n== %d accounts x %d full documents x %d streams, each account from an address of its own\n",
                kAccounts, kDocuments, kStreamsPerUser);
    Cloud empty;
    printQuietHead("");
    printQuiet("alone", quietUsers(empty, "127.0.1.", 4, 10, 0));
    const double emptyResident = empty.residentMiB();
    empty.stop();
    const auto emptyStart = empty.start();
    const double emptyListening = empty.residentMiB();

    Cloud cloud;
    const auto document = fullDocument();
    std::vector<std::pair<std::string, std::string>> targets;
    for (int i = 0; i < kAccounts; ++i) {
        const auto uid = "stranger-" + std::to_string(i);
        const auto source = "127.0.3." + std::to_string(i + 1);
        fill(cloud, {uid}, kDocuments, {source}, document);
        for (int s = 0; s < kStreamsPerUser; ++s) targets.emplace_back(cloud.target(uid, ""), source);
    }
    const double storedDocuments = double(kAccounts) * kDocuments * double(document.size()) / (1024.0 * 1024.0);
    {
        const Listeners streams(cloud, targets);
        const auto open = streams.waitFor(std::size_t(kDocuments) * document.size(), 300s);
        std::this_thread::sleep_for(3s);  // at rest: nothing more is written
        std::printf("  %zu of %zu streams open, each with its %.1f MiB snapshot\n", open, streams.size(),
                    double(kDocuments) * double(document.size()) / (1024.0 * 1024.0));
        const auto quiet = quietUsers(cloud, "127.0.1.", 4, 10, 1);
        printQuiet("beside them", quiet);
        const double resident = cloud.residentMiB();
        std::printf("  documents %.0f MiB (database files %.0f MiB); cloud at rest %.0f MiB (peak %.0f), empty cloud %.0f MiB\n",
                    storedDocuments, cloud.storedMiB(), resident, cloud.peakMiB(), emptyResident);
        printGoal("resident memory at rest", resident, 400, "MiB");
        printGoal("resident memory per stored byte", resident / storedDocuments, 1.5, "x");
    }
    {
        // The same streams from clients that take nothing of them.
        std::vector<std::unique_ptr<RawConnection>> deaf;
        for (const auto &[target, source] : targets) {
            deaf.push_back(std::make_unique<RawConnection>(
                cloud.port(), RawConnection::Options{.tls = true, .receiveBufferBytes = 4096, .sourceAddress = source}));
            deaf.back()->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
        }
        std::this_thread::sleep_for(5s);  // what the cloud sends them meanwhile waits in the system's buffers
        std::printf("  the same %zu streams from clients that read nothing: cloud %.0f MiB\n", deaf.size(),
                    cloud.residentMiB());
    }
    cloud.stop();
    const auto started = cloud.start();
    const double listening = cloud.residentMiB();
    std::printf("  restarted: listening after %.3f s with %.0f MiB; an empty cloud after %.3f s with %.0f MiB\n",
                seconds(started), listening, seconds(emptyStart), emptyListening);
    printGoal("resident memory at listening after a restart", listening, 100, "MiB");
    printGoal("start-up after a restart", seconds(started), 0.5, "s");
}

void rateScenario() {
    constexpr int kWriters = 8;
    std::printf("\n== %d accounts rewriting full documents as fast as their write rate lets them, each with %d streams\n",
                kWriters, kStreamsPerUser);
    Cloud cloud, reference;
    printQuietHead("");
    printQuiet("before them", quietUsers(cloud, "127.0.1.", 8, 25, 0));

    const auto document = fullDocument();
    std::vector<std::pair<std::string, std::string>> targets;
    for (int i = 0; i < kWriters; ++i) {
        for (int s = 0; s < kStreamsPerUser; ++s)
            targets.emplace_back(cloud.target("writer-" + std::to_string(i), ""), "127.0.4." + std::to_string(i + 1));
    }
    const Listeners streams(cloud, targets);
    streams.waitFor(1, 30s);
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0, refused = 0, spent = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            LoopbackHttpClient client(cloud.port(), true, "127.0.4." + std::to_string(i + 1));
            const auto uid = "writer-" + std::to_string(i);
            bool first = true;
            for (int n = 0; !stop; ++n) {
                const auto status =
                    client.request("PUT", cloud.target(uid, documentId(n % kDocuments), "&print=silent"), {}, document).status;
                if (status == 204) {
                    ++written;
                    continue;
                }
                ++refused;
                if (std::exchange(first, false)) ++spent;
                // At the rate: the next write when the next token has grown.
                for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
            }
        });
    }
    // Every burst spent: the steady rate (a build without a write rate never refuses them).
    for (const auto until = Clock::now() + 30s; spent < kWriters && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    const int before = written;
    const auto begin = Clock::now();
    const auto runs = quietUsers({&cloud, &reference}, "127.0.1.", 8, 60, 1);
    const auto &beside = runs[0], &alone = runs[1];
    const double rate = double(written - before) / seconds(Clock::now() - begin);
    stop = true;
    for (auto &w : writers) w.join();
    printQuiet("alone, on an empty cloud at the same time", alone);
    printQuiet("beside them", beside);
    std::printf("  their writes meanwhile: %.1f a second of %zu bytes (%d refused in all)\n", rate, document.size(),
                refused.load());
    printGoal("quiet write p99 / alone", ratioOf(beside, alone), 2.0, "x");
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    httpd::testing::raiseDescriptorLimit(4096);
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const auto scenario = options.count("--scenario") ? options["--scenario"] : "all";
    const int accounts = options.count("--accounts") ? std::stoi(options["--accounts"]) : 1000;
    if (options.count("--cloud")) g_executable = options["--cloud"];
    if (scenario == "accounts" || scenario == "all") accountsScenario(accounts);
    if (scenario == "memory" || scenario == "all") memoryScenario();
    if (scenario == "rate" || scenario == "all") rateScenario();
    return 0;
}
