// The host's displays and desktops on an X server of the test's own: the monitors as the capture
// lists them, their order and the switch between them, and their desktops as a window manager
// publishes them.
#include "SessionFixture.h"

#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "hostsession/HostDeviceHandling.h"
#include "hostsession/SpaceTreeCoordinator.h"
#include "spaces/X11Spaces.h"
#include "spaces/testing/WindowManagerProcess.h"
#include "workspace/testing/RecordingWorkspace.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;

// Three monitors side by side: "Display 10", "Display 9" and the primary "Zeta".
class DisplaysOnXvfbTest : public SessionFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        xvfb.setMonitor("Display 10", QRect(0, 0, 1024, 768));
        xvfb.setMonitor("Display 9", QRect(1024, 0, 1024, 768));
        xvfb.setMonitor("Zeta", QRect(2048, 0, 1024, 768), true);
        makeDevices = [this](const SessionParts &parts) {
            return std::make_unique<HostDeviceHandling>(parts, workspace);
        };
        SessionFixture::SetUp();
        capture::X11ScreenCapture screen(xvfb.displayName());
        displays = screen.displays();
        ASSERT_EQ(displays.size(), 3u);
        async::runTask(session->refreshDisplayInventory({}));
    }

    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (const auto &d : session->state().availableDisplays.value()) names.push_back(d.name);
        return names;
    }
    std::uint32_t idOf(const std::string &name) const {
        for (const auto &d : session->state().availableDisplays.value()) {
            if (d.name == name) return d.displayID;
        }
        ADD_FAILURE() << "no display " << name;
        return 0;
    }

    capture::XvfbServer xvfb{QSize(3072, 768)};
    workspace::RecordingWorkspace workspace;
};

TEST_F(DisplaysOnXvfbTest, TheMainMonitorComesFirstAndTheControllerSwitchesBetweenThem) {
    EXPECT_THAT(listedNames(), ElementsAre("Zeta", "Display 9", "Display 10"));
    startPolling();
    const auto session = connect().sessionId;
    receipt(session, 1);
    EXPECT_EQ(sessionState().activeDisplayID.value(), idOf("Zeta"));

    send("display.select", protocol::DisplaySelection{idOf("Display 9")}, session);
    EXPECT_EQ(sessionState().activeDisplayID.value(), idOf("Display 9"));
    EXPECT_EQ(state().statusMessage.value(), "Sharing Display 9 with Tolvan Remote.");
    const auto states = sent<protocol::DisplayCatalog>("display.state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().payload.activeDisplayID, idOf("Display 9"));
    EXPECT_EQ(states.back().payload.displays.size(), 3u);
}

TEST_F(DisplaysOnXvfbTest, EveryMonitorShowsTheWindowManagersDesktopsAndNoneWithoutIt) {
    const auto spaces = spaces::X11Spaces::open(xvfb.displayName());
    ASSERT_TRUE(spaces);
    SpaceTreeCoordinator coordinator(*spaces);
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));  // the first reading
    EXPECT_FALSE(coordinator.desktops(sessionState().availableDisplays.value()));

    if (!spaces::WindowManagerProcess::isInstalled()) GTEST_SKIP() << "no openbox installed";
    spaces::WindowManagerProcess wm(xvfb.displayName());
    // Read until the window manager, starting up, has published its current desktop too.
    std::optional<std::vector<protocol::RemoteDesktop>> desktops;
    const auto shown = [&] {
        desktops = coordinator.desktops(sessionState().availableDisplays.value());
        return desktops && std::any_of(desktops->begin(), desktops->end(), [](const auto &d) { return d.isActive; });
    };
    while (!shown()) ASSERT_TRUE(async::runTask(spaces->nextChange({})));
    // Openbox's defaults: four desktops, the first one shown.
    ASSERT_EQ(desktops->size(), 12u);
    for (std::size_t i = 0; i < desktops->size(); ++i) {
        const auto &d = (*desktops)[i];
        EXPECT_EQ(d.displayID, sessionState().availableDisplays.value()[i / 4].displayID);
        EXPECT_EQ(d.index, static_cast<std::int64_t>(i % 4 + 1));
        EXPECT_EQ(d.isActive, i % 4 == 0);
    }
}

}  // namespace
}  // namespace tolvan::hostsession::testing
