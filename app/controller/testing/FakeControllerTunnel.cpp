#include "controller/testing/FakeControllerTunnel.h"

namespace tolvan::controller {

QCoro::Task<DirectPeerProxyEndpoints> FakeControllerTunnel::connect(std::stop_token) {
    ++connects;
    if (connectFailure) std::rethrow_exception(connectFailure);
    open = true;
    co_return DirectPeerProxyEndpoints{*protocol::Url::parse(controlPlaneEndpoint),
                                       *protocol::Url::parse(liveKitEndpoint)};
}

QCoro::Task<> FakeControllerTunnel::stop() {
    ++stops;
    open = false;
    if (onStop) onStop();
    co_return;
}

bool FakeControllerTunnel::sendMessage(const std::string &label, const QByteArray &data) {
    if (!hasMultiplexer) return false;
    sent.emplace_back(label, data);
    return true;
}

std::vector<QByteArray> FakeControllerTunnel::sentOn(const std::string &label) const {
    std::vector<QByteArray> found;
    for (const auto &[l, data] : sent) {
        if (l == label) found.push_back(data);
    }
    return found;
}

}  // namespace tolvan::controller
