// The control plane's limit on recovery-key guesses under other local accounts that turn it
// against the Mac's owner.
#include "support/ControlPlaneFixture.h"

#include <string>

namespace tolvan::controlplane::testing {
namespace {

using ControlPlaneRecoveryLockOut = ControlPlaneFixture;

TEST_F(ControlPlaneRecoveryLockOut, OtherAccountsGuessingTheRecoveryKeyLockOnlyThemselvesOut) {
    enrollHost("alice");
    const std::string recover = "/tolvan-remote/hosts/recover-installation";
    const std::string wrong(64, '0');
    // Five other accounts of the Mac, five wrong keys each: past the overall allowance, the last
    // of them are held back.
    int refused = 0;
    for (int account = 0; account < 5; ++account) {
        for (int i = 0; i < 5; ++i) {
            const auto status =
                call("POST", recover, "guesser-" + std::to_string(account), {}, {}, {{"X-Host-Recovery-Key", wrong}})
                    .status;
            EXPECT_TRUE(status == 403 || status == 429) << status;
            refused += status == 403;
        }
    }
    ASSERT_GT(refused, 20);
    const auto guesser = call("POST", recover, "guesser-0", {}, {}, {{"X-Host-Recovery-Key", kRecoveryKey}});
    EXPECT_EQ(guesser.status, 429) << "a guessing account waits for the overall lock";
    EXPECT_GE(std::stoi(guesser.headers.count("retry-after") ? guesser.headers.at("retry-after") : "0"), 1)
        << "a 429 says how long to wait";

    const auto owner = call("POST", recover, "alice", {}, {}, {{"X-Host-Recovery-Key", kRecoveryKey}});
    EXPECT_EQ(owner.status, 200) << owner.body;
}

}  // namespace
}  // namespace tolvan::controlplane::testing
