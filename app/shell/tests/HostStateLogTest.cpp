#include "shell/HostStateLog.h"

#include "StreamContents.h"
#include "async/testing/RunTask.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tolvan::shell {
namespace {

void drain() { QCoreApplication::processEvents(); }

TEST(HostStateLog, WritesEachChangeOnceWithItsNewValue) {
    host::HostAppState state;
    std::FILE *stream = std::tmpfile();
    HostStateLog log(state, stream);
    state.statusMessage.set(QStringLiteral("Connecting…"));
    state.statusMessage.set(QStringLiteral("Connecting…"));  // told again, unchanged
    drain();
    state.hasServiceError.set(true);
    state.serviceErrorCode.set(QStringLiteral("TR-HOST-003"));
    state.serviceErrorMessage.set(QStringLiteral("No status."));
    drain();
    state.lastPublishedEndpoint = protocol::Url::parse("https://127.0.0.2:20001");
    state.hasServiceError.set(false);
    state.statusMessage.set(QStringLiteral("Ready."));
    drain();
    // The pairings as they change, never the pair code.
    state.pairCode.set(QStringLiteral("K7Q2MX"));
    drain();
    protocol::PairedMac mac{protocol::Uuid::random(), protocol::Uuid::random(), "Studio", {}, false, "outgoing"};
    state.pairedMacs.set({mac});
    drain();
    mac.state = "accepted";
    mac.isOnline = true;
    state.pairedMacs.set({mac});
    drain();
    state.pairedMacs.set({});
    drain();
    EXPECT_EQ(contents(stream), "tolvan-remote: status: Starting Tolvan Remote…\n"
                                "tolvan-remote: status: Connecting…\n"
                                "tolvan-remote: failure: [TR-HOST-003] No status.\n"
                                "tolvan-remote: failure cleared\n"
                                "tolvan-remote: published endpoint: https://127.0.0.2:20001\n"
                                "tolvan-remote: status: Ready.\n"
                                "tolvan-remote: paired Macs: Studio (outgoing, offline)\n"
                                "tolvan-remote: paired Macs: Studio (accepted, online)\n"
                                "tolvan-remote: paired Macs: none\n");
    std::fclose(stream);
}

// A display switch's status that the screen receipt after it replaces within the same turn, as a
// receipt already waiting in the queue does: both were set, so both have their line.
TEST(HostStateLog, WritesAStatusReplacedWithinTheTurn) {
    const QString receiving = QStringLiteral("The controller is receiving this Mac's screen.");
    host::HostAppState state;
    std::FILE *stream = std::tmpfile();
    HostStateLog log(state, stream);
    state.statusMessage.set(receiving);
    drain();
    state.statusMessage.set(QStringLiteral("Sharing DP-2 with Tolvan Remote."));
    state.statusMessage.set(receiving);
    drain();
    EXPECT_EQ(contents(stream), "tolvan-remote: status: Starting Tolvan Remote…\n"
                                "tolvan-remote: status: The controller is receiving this Mac's screen.\n"
                                "tolvan-remote: status: Sharing DP-2 with Tolvan Remote.\n"
                                "tolvan-remote: status: The controller is receiving this Mac's screen.\n");
    std::fclose(stream);
}

}  // namespace
}  // namespace tolvan::shell
