/*
 * Builds the host model from its platform, collaborators and parts, and winds its work down again.
 * The parts share one context of references into the model, so the order of the members decides
 * what each may use while it is made. Stopping takes tasks and the tunnel out of the shared state
 * before waiting for them, so that a second call does not stop them twice.
 */
#include "host/HostAppModel.h"

#include "host/DirectRoute.h"
#include "host/ErrorText.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

namespace tolvan::host {

// The session and pipeline factories receive a model whose context and later parts do not exist
// yet, so they may keep the reference but must not call through it.
HostAppModel::HostAppModel(HostAppPlatform platform, HostCollaborators collaborators, HostAppSeams seams)
    : m_platform(std::move(platform)),
      m_collaborators(std::move(collaborators)),
      m_credentialStore(m_platform.keychain, account::kCredentialService, account::kLegacyCredentialService),
      m_endpointRegistry(m_platform.http, "dov-remote-host", m_platform.accountPlaces, m_platform.user,
                         m_platform.defaults, m_platform.clock),
      m_accountInventory(m_platform.http, m_platform.accountPlaces.accountServiceBaseURL, m_platform.user,
                         m_platform.clock),
      m_session(seams.session(*this)),
      m_pipeline(seams.pipeline(*this)),
      m_room(m_platform.makeRoom, *m_session),
      m_context{m_state,
                m_platform,
                m_collaborators,
                m_credentialStore,
                m_endpointRegistry,
                m_accountInventory,
                m_lifetime.get_token()},
      m_localState(m_context, *m_session),
      m_enrolment(m_context),
      m_pairing(m_context),
      m_heartbeat(m_context, *m_session),
      m_records(m_context, *m_session),
      m_accountChange(m_context, m_localState, *m_pipeline, *m_session),
      m_signOut(m_context, *m_session),
      m_restart(m_context, m_localState, m_accountChange, m_heartbeat, m_pairing, *m_session) {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    // Left to the body because the session's work can reach back into the model, which needs all
    // members constructed.
    m_session->start();
    m_localState.restoreKeepAwake();
}

HostAppModel::~HostAppModel() {
    for (const auto *task : {&m_state.serviceTask, &m_state.transferCleanupTask, &m_state.legacyHistoryTask}) {
        if (*task) (*task)->cancel();
    }
    m_lifetime.request_stop();  // every task of the model and its session, and every task they wait in, stops for good
}

QCoro::Task<> HostAppModel::stopHosting(std::stop_token stop) {
    const auto serviceTask = std::exchange(m_state.serviceTask, nullptr);
    // Both tasks are told to stop before either is awaited, so they wind down side by side and the
    // poll does not run on while the service task finishes.
    if (serviceTask) serviceTask->cancel();
    const auto pollTask = m_session->stopPolling();
    if (serviceTask) co_await serviceTask->finished(stop);
    if (pollTask) co_await pollTask->finished(stop);
}

QCoro::Task<> HostAppModel::stopDirectTunnel() {
    // The state is emptied before the wait, so it no longer offers a tunnel that is being stopped.
    if (const auto tunnel = std::exchange(m_state.directPeerTunnel, nullptr)) co_await tunnel->stop();
}

std::optional<std::string> HostAppModel::installationCredential() const {
    const auto &installation = m_state.installation.value();
    if (!installation) return std::nullopt;
    return installation->credential;
}

void HostAppModel::clearServiceError() {
    // The qualifier is needed: the plain name would find this member, which takes no argument.
    host::clearServiceError(m_state);
}

QCoro::Task<> HostAppModel::resetPublicRoute(std::stop_token stop) {
    co_await m_collaborators.natPortMapping->resetMappings(stop);
    throwIfStopped(stop);
    // Forgotten only once the reset has gone through; a failure or stop before this keeps the last
    // endpoint on record.
    m_state.lastPublishedEndpoint.reset();
}

}  // namespace tolvan::host
