#include "shell/UpdateController.h"

#include "async/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

// Answers after a second of virtual time with the next scripted release or failure.
class ScriptedUpdater final : public updater::Updater {
public:
    explicit ScriptedUpdater(async::Clock &clock) : m_clock(clock) {}
    QCoro::Task<updater::UpdateRelease> latestRelease(std::stop_token stop) override {
        ++checks;
        co_await m_clock.sleepFor(stop, 1s);
        if (!release) throw updater::UpdaterError("The update feed cannot be reached.");
        co_return *release;
    }
    std::optional<updater::UpdateRelease> release;
    int checks = 0;

private:
    async::Clock &m_clock;
};

TEST(UpdateControllerTest, WithoutAFeedNothingCanBeChecked) {
    std::vector<UpdateCheckOutcome> outcomes;
    UpdateController controller(nullptr, "1.3.0", "40");
    QObject::connect(&controller, &UpdateController::checked, [&](const auto &o) { outcomes.push_back(o); });
    EXPECT_FALSE(controller.canCheckForUpdates());
    controller.checkForUpdates();
    EXPECT_TRUE(outcomes.empty());
}

TEST(UpdateControllerTest, OneCheckAtATimeAnnouncingWhatItFound) {
    async::ManualClock clock;
    auto owned = std::make_unique<ScriptedUpdater>(clock);
    auto &updater = *owned;
    std::vector<UpdateCheckOutcome> outcomes;
    UpdateController controller(std::move(owned), "1.3.0", "40");
    QObject::connect(&controller, &UpdateController::checked, [&](const auto &o) { outcomes.push_back(o); });
    std::vector<bool> flags;
    QObject::connect(&controller, &UpdateController::canCheckForUpdatesChanged,
                     [&] { flags.push_back(controller.canCheckForUpdates()); });
    EXPECT_TRUE(controller.canCheckForUpdates());

    const QUrl page("https://tolvan-remote.example/download");
    const struct {
        std::optional<updater::UpdateRelease> release;
        bool newer;
        QString text;
    } cases[] = {
        {updater::UpdateRelease{"1.4.0", "52", page}, true,
         "Tolvan Remote 1.4.0 (52) is available. You have version 1.3.0 (40)."},
        {updater::UpdateRelease{"1.3.0", "40", page}, false, "Tolvan Remote 1.3.0 (40) is the newest version."},
        {std::nullopt, false, "The update check failed: The update feed cannot be reached."},
    };
    for (const auto &c : cases) {
        updater.release = c.release;
        outcomes.clear();
        flags.clear();
        controller.checkForUpdates();
        controller.checkForUpdates();  // ignored while the first runs
        EXPECT_FALSE(controller.canCheckForUpdates());
        clock.advance(1s);
        ASSERT_EQ(outcomes.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(outcomes[0].text, c.text);
        EXPECT_EQ(outcomes[0].newer.has_value(), c.newer);
        if (c.newer) {
            EXPECT_EQ(outcomes[0].newer->downloadPage, page);
        }
        EXPECT_EQ(flags, (std::vector<bool>{false, true}));
    }
    EXPECT_EQ(updater.checks, 3);
}

}  // namespace
}  // namespace tolvan::shell
