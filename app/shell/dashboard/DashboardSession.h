#pragma once
#include "async/Observable.h"
#include "controller/AvailabilityHold.h"
#include "controller/RemoteSessionState.h"
#include "core/Uuid.h"

#include <QCoro/QCoroTask>

#include <string>

namespace tolvan::controller {
class RemoteSessionModel;
}

namespace tolvan::dashboard {

// What the dashboard reads of the controller session besides its state, and what it calls.
class DashboardSession {
public:
    virtual ~DashboardSession() = default;
    virtual const controller::RemoteSessionState &state() const = 0;
    // A listed host's status as the host picker words it ("Online · Direct connection", ...).
    virtual QString hostStatusText(const protocol::Uuid &hostID) const = 0;
    // The session's periodic availability refresh runs while the hold lives.
    [[nodiscard]] virtual async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) = 0;
    virtual QCoro::Task<> refreshHosts(bool force) = 0;
    virtual QCoro::Task<> disconnect() = 0;
    virtual void selectHost(const protocol::Uuid &hostID) = 0;
    virtual void connect() = 0;
    virtual void refreshVideoView() = 0;
};

// The dashboard over the application's controller session. `model` must outlive this.
class RemoteDashboardSession final : public DashboardSession {
public:
    explicit RemoteDashboardSession(controller::RemoteSessionModel &model) : m_model(model) {}

    const controller::RemoteSessionState &state() const override;
    QString hostStatusText(const protocol::Uuid &hostID) const override;
    async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) override;
    QCoro::Task<> refreshHosts(bool force) override;
    QCoro::Task<> disconnect() override;
    void selectHost(const protocol::Uuid &hostID) override;
    void connect() override;
    void refreshVideoView() override;

private:
    controller::RemoteSessionModel &m_model;
};

}  // namespace tolvan::dashboard
