// The application's launch to "Ready" with the local stand-ins (tolvan-cloud, pebble, the fake
// router, the agent's real servers), and each stage's share of it, read from the moments the
// application's lines arrive:
//   launch        -> "The Host service is ready"  sign-in and the agent's start with its servers
//   agent ready   -> "Caddy serves the route"     enrolment, heartbeat, router mapping, media route, Caddy load
//   route loaded  -> "published endpoint"         certificate, public verification, directory
//   published     -> "status: Ready"              legacy clean-up, second heartbeat, ready state
// A cold launch has a new home folder (a new enrolment and certificate); a warm one starts again
// on the folder the previous launch left. The reference, measured in the same run, is a plain
// process start (/bin/true to its exit). The agent's ports are fixed, so it runs in a network
// namespace of its own:
//   scripts/netns-run build/ci/bench/launch_to_ready_bench [--runs N]
#include "LocalStand.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using namespace tolvan;
using namespace std::chrono_literals;

constexpr std::array<const char *, 4> kStageEnds{"The Host service is ready", "Caddy serves the route",
                                                 "published endpoint: ", "status: Ready."};
constexpr std::array<const char *, 4> kStageNames{"sign-in + agent start", "enrolment .. Caddy route",
                                                  "certificate .. directory", "second heartbeat .. ready"};

struct Launch {
    std::array<double, 4> stageEndMs{};  // from the launch
    double totalMs() const { return stageEndMs.back(); }
};

// One launch of the application from the bundle, timed until it is ready; then SIGTERM.
Launch launchOnce(e2e::LocalStand &stand, const QString &home) {
    QElapsedTimer clock;
    clock.start();
    auto app = stand.startApplication(home);
    app->quiet();
    Launch launch;
    qsizetype from = 0;
    for (std::size_t stage = 0; stage < kStageEnds.size(); ++stage) {
        const auto end = app->waitFor(QString::fromLatin1(kStageEnds[stage]), 180s, from);
        if (!end) throw std::runtime_error(std::string("no line \"") + kStageEnds[stage] + "\":\n" +
                                           app->output().toStdString());
        launch.stageEndMs[stage] = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        from = *end;
    }
    if (app->terminate() != 0) throw std::runtime_error("the application did not end cleanly");
    return launch;
}

double plainProcessStartMs() {
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForFinished();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const char *kind, const std::vector<Launch> &launches) {
    std::vector<double> totals;
    for (const auto &l : launches) totals.push_back(l.totalMs());
    const double total = median(totals);
    std::printf("%s launch to Ready: median %.0f ms of %zu (min %.0f, max %.0f)\n", kind, total, launches.size(),
                *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()));
    for (std::size_t stage = 0; stage < kStageNames.size(); ++stage) {
        std::vector<double> spans;
        for (const auto &l : launches)
            spans.push_back(l.stageEndMs[stage] - (stage == 0 ? 0.0 : l.stageEndMs[stage - 1]));
        const double span = median(spans);
        std::printf("  %-28s %7.0f ms  %5.1f %%\n", kStageNames[stage], span, 100.0 * span / total);
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    try {
        e2e::LocalStand stand;
        stand.startRouter();
        QTemporaryDir homes;
        std::vector<Launch> cold, warm;
        std::vector<double> plain;
        for (int run = 0; run < runs; ++run) {
            const QString home = homes.filePath(QString::number(run));
            cold.push_back(launchOnce(stand, home));
            warm.push_back(launchOnce(stand, home));
            plain.push_back(plainProcessStartMs());
        }
        print("cold", cold);
        print("warm", warm);
        std::printf("reference: plain process start (/bin/true to its exit): median %.2f ms\n", median(plain));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "launch_to_ready_bench: %s\n", e.what());
        return 1;
    }
}
