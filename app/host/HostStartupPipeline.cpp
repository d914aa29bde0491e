#include "host/HostStartupPipeline.h"

#include "async/Wait.h"

namespace tolvan::host {

HostStartupPipeline::HostStartupPipeline(HostAppModel &model, PublicRoute &publicRoute)
    : m_model(model), m_publicRoute(publicRoute), m_directRoute(model), m_ownership(model) {}

QCoro::Task<> HostStartupPipeline::runHostingPipeline(std::stop_token stop, std::string) {
    co_await async::Wait(stop);
}

}  // namespace tolvan::host
