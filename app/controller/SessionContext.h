#pragma once
#include "account/CredentialStore.h"
#include "account/RemoteAccountInventory.h"
#include "controller/ModelLifetime.h"
#include "controller/RemoteSessionPlatform.h"
#include "controller/RemoteSessionState.h"
#include "controller/SessionRoom.h"

namespace tolvan::controller {

// What every part of the controller's session shares: the model's state, its platform, its
// room and its lifetime, and the account clients the model keeps. All of it belongs to
// RemoteSessionModel and lives as long as the model.
struct SessionContext {
    RemoteSessionState &state;
    const RemoteSessionPlatform &platform;
    SessionRoom &room;
    const ModelLifetime &lifetime;
    const account::CredentialStore &credentialStore;
    const account::RemoteAccountInventory &accountInventory;
};

}  // namespace tolvan::controller
