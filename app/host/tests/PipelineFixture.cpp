/*
 * Puts the client, the pipeline factory and the server handlers in place before calling host(),
 * then signs in and enrols without starting to host. After start(), tests follow the model through
 * its recorded status messages and log entries, moving virtual time on until the ready text has
 * appeared often enough.
 */
#include "PipelineFixture.h"

#include <QEventLoop>

namespace tolvan::host::testing {

using http::ScriptedResponse;

PipelineFixture::PipelineFixture() {
    http = std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{ca.certificate()});
    makePipeline = [this](HostAppModel &model) {
        auto made = std::make_unique<HostStartupPipeline>(model, route);
        // Taken before ownership moves to the model. startup() dereferences this pointer, so it
        // may be called only after the factory has run and while the model keeps the pipeline.
        m_startup = made.get();
        return std::unique_ptr<HostingPipeline>(std::move(made));
    };
    portMapping->route = {"127.0.0.1", "192.168.1.20", publicServer.port(), 30443, 40443, true};
    controlPlane.setHandler([this](const http::CapturedRequest &request) {
        // Read anew for each request, so a test can change the answer between two passes.
        if (request.target.endsWith("/status")) return localStatus;
        return ScriptedResponse::json(200, "{}");
    });
    publicServer.setHandler([this](const http::CapturedRequest &) { return publicStatus; });
    accountService.setHandler([](const http::CapturedRequest &request) {
        // No legacy primary record; every other call of the account service succeeds.
        if (request.target.startsWith("/firestore")) return ScriptedResponse::json(404, "{}");
        return ScriptedResponse::json(200, "{}");
    });
    host();
    m_messages = state().statusMessage.observe([this](const QString &message) { messages.push_back(message); });
    // Drops whatever the subscription has already delivered.
    messages.clear();
    state().authenticatedUserID = "user-a";
    enrol(kInstallationA);
}

void PipelineFixture::start() { startHosting("user-a"); }

int PipelineFixture::readyCount() const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), kReady));
}

// `n` counts from the start of the fixture: after untilReady(1), the next pass is untilReady(2).
void PipelineFixture::untilReady(int n) {
    runUntilAdvancing([&] { return readyCount() >= n; }, std::chrono::milliseconds(1));
    clock.drain();
}

int PipelineFixture::logCount(const std::string &text) const {
    const auto entries = logs.entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const log::CapturingLogSink::Entry &e) {
        return e.message.contains(QString::fromStdString(text));
    }));
}

std::vector<http::CapturedRequest> PipelineFixture::localStatusRequests() const {
    std::vector<http::CapturedRequest> found;
    for (const auto &request : controlPlane.requests()) {
        if (request.target.endsWith("/status")) found.push_back(request);
    }
    return found;
}

}  // namespace tolvan::host::testing
