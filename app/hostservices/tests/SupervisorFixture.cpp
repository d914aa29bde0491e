#include "SupervisorFixture.h"

namespace tolvan::hostservices {

SupervisorFixture::SupervisorFixture(process::ProcessLauncher *launcher)
    : locations(HostServiceLocations::forUser(QString::fromStdString(bundle.root()),
                                              QString::fromStdString(bundle.userDataDirectory()),
                                              QString::fromStdString(bundle.homeDirectory()))) {
    supervisor.emplace(launcher ? *launcher : posixLauncher, keychain, clock, locations);
}

SupervisorFixture::~SupervisorFixture() {
    supervisor.reset();
    clock.drain();
}

std::shared_ptr<Outcome<bool>> SupervisorFixture::beginStart() {
    auto outcome = std::make_shared<Outcome<bool>>();
    running.push_back([](HostServiceSupervisor &s, std::shared_ptr<Outcome<bool>> o) -> QCoro::Task<> {
        try {
            co_await s.start({});
            *o = true;
        } catch (const HostServiceSupervisorError &e) {
            if (e.errorCase() == Case::service) *o = e.userText();
            else *o = e.errorCase();
        } catch (const std::exception &e) {
            *o = std::string(e.what());
        }
    }(*supervisor, outcome));
    return outcome;
}

std::vector<std::string> SupervisorFixture::environmentOf(int launch) const {
    return bundle.launch(launch)["environment"].get<std::vector<std::string>>();
}

std::string SupervisorFixture::environmentValue(int launch, const std::string &name) const {
    for (const auto &entry : environmentOf(launch)) {
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return {};
}

}  // namespace tolvan::hostservices
