#pragma once
#include "account/CredentialStore.h"
#include "account/EndpointRegistry.h"
#include "account/RemoteAccountInventory.h"
#include "controlplane/ControlPlaneClient.h"
#include "host/HostAppPlatform.h"
#include "host/HostAppState.h"
#include "host/HostCollaborators.h"

#include <stop_token>

namespace tolvan::host {

// What every part of the host runtime shares: the model's state, its platform and collaborators,
// the account clients it keeps and the stop token of its lifetime (tasks of the model run under
// it, so they stop when the model goes). All of it belongs to HostAppModel and lives as long as
// the model; the session handling gets HostOperations instead.
struct HostAppContext {
    HostAppState &state;
    const HostAppPlatform &platform;
    const HostCollaborators &collaborators;
    const account::CredentialStore &credentialStore;
    const account::EndpointRegistry &endpointRegistry;
    const account::RemoteAccountInventory &accountInventory;
    std::stop_token lifetime;

    // A new client of the host's own control plane on every call, which sends the signed-in
    // account's identity token (and fails with the client's invalidConfiguration while nobody is
    // signed in).
    protocol::ControlPlaneClient localControlPlane() const { return controlPlaneAt(platform.localControlPlaneURL); }
    // The same for a control plane at `baseURL` (the host's own, through its public route).
    protocol::ControlPlaneClient controlPlaneAt(protocol::Url baseURL) const;
    // The computer's name, or "Mac" when the system knows none.
    QString computerDisplayName() const;
};

}  // namespace tolvan::host
