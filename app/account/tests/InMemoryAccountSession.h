#pragma once
#include "AccountModelPlatform.h"
#include "account/AccountSessionModel.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/testing/FakeIdentityClient.h"

namespace tolvan::account {

// An account model over an identity service and user defaults in memory, for the views' tests.
struct InMemoryAccountSession {
    identity::FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    AccountModelPlatform pieces;
    AccountSessionModel model{identity, defaults, "https://web.example/?status=verification-complete",
                              pieces.platform()};

    // Waits until the model's operations have ended.
    void settle() { async::runTask(model.idle()); }
};

}  // namespace tolvan::account
