#include "host/HostAppModel.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

namespace tolvan::host {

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
      m_context{m_state,           m_platform,         m_collaborators,
                m_room,            m_credentialStore,  m_endpointRegistry,
                m_accountInventory, m_lifetime.get_token()},
      m_screen(m_context, *m_session),
      m_localState(m_context, m_screen),
      m_enrolment(m_context),
      m_pairing(m_context),
      m_heartbeat(m_context, *m_session),
      m_records(m_context),
      m_desktopChanges(m_context, *m_session),
      m_accountChange(m_context, m_localState, *m_pipeline),
      m_messenger(m_context),
      m_sessionEnd(m_context, m_messenger, m_localState),
      m_signOut(m_context, m_messenger, m_sessionEnd),
      m_restart(m_context, m_localState, m_accountChange, m_heartbeat, m_pairing, m_screen) {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    m_state.activeSpaceTask = async::TaskHandle::make(m_context.lifetime);
    m_state.activeSpaceTask->start(
        [listener = &m_desktopChanges](std::stop_token stop) { return listener->listen(std::move(stop)); });
    // Nothing stays pressed from an earlier run of the application.
    m_collaborators.inputInjector->releaseAll();
    m_localState.restoreKeepAwake();
}

HostAppModel::~HostAppModel() {
    for (const auto *task : {&m_state.activeSpaceTask, &m_state.desktopInventoryRetryTask, &m_state.serviceTask,
                             &m_state.sessionPollTask, &m_state.transferCleanupTask, &m_state.screenReceiptWatchdog,
                             &m_state.legacyHistoryTask}) {
        if (*task) (*task)->cancel();
    }
    m_lifetime.request_stop();  // every task of the model, and every task it waits in, stops for good
}

QCoro::Task<> HostAppModel::stopHosting(std::stop_token stop) {
    const auto serviceTask = std::exchange(m_state.serviceTask, nullptr);
    const auto pollTask = std::exchange(m_state.sessionPollTask, nullptr);
    if (serviceTask) serviceTask->cancel();
    if (pollTask) pollTask->cancel();
    if (serviceTask) co_await serviceTask->finished(stop);
    if (pollTask) co_await pollTask->finished(stop);
}

std::optional<std::string> HostAppModel::installationCredential() const {
    const auto &installation = m_state.installation.value();
    if (!installation) return std::nullopt;
    return installation->credential;
}

}  // namespace tolvan::host
