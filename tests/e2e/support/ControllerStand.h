#pragma once
// A controller of the stand's account in the caller's process: the real session model with the
// account's directory at the stand's cloud, HTTP and rooms that trust the cloud and pebble's
// issuing root, a keychain, defaults and a pasteboard of its own, and the given direct tunnels
// (none that opens when not given) and reader of the hosts' availability (none: not known).
// Decoded pictures of the host's screen, over either route, reach the `frames` renderer as well.
// Main thread only.
#include "CloudSettings.h"
#include "LocalStand.h"
#include "account/AccountService.h"
#include "account/IdentityAccountUser.h"
#include "computername/testing/FixedComputerName.h"
#include "controller/RemoteSessionModel.h"
#include "controller/testing/FakeControllerTunnel.h"
#include "controller/testing/FakePasteboard.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"
#include "room/WebSocketRoom.h"

#include <QFile>
#include <QSize>

#include <chrono>
#include <functional>
#include <mutex>

namespace tolvan::e2e {

// Counts the pictures it gets and hands each to `onFrame`, on the room client's render thread.
class FrameTap final : public room::VideoRenderer {
public:
    std::function<void(const video::I420Frame &)> onFrame;
    void renderFrame(const video::I420Frame &frame) override {
        {
            const std::lock_guard lock(m_mutex);
            ++m_count;
            m_width = frame.width();
            m_height = frame.height();
            m_lastAt = std::chrono::steady_clock::now();
        }
        if (onFrame) onFrame(frame);
    }
    std::uint64_t count() const {
        const std::lock_guard lock(m_mutex);
        return m_count;
    }
    QSize size() const {
        const std::lock_guard lock(m_mutex);
        return {m_width, m_height};
    }
    // How long ago the last picture came.
    std::chrono::steady_clock::duration sinceLast() const {
        const std::lock_guard lock(m_mutex);
        return std::chrono::steady_clock::now() - m_lastAt;
    }

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_count = 0;
    int m_width = 0;
    int m_height = 0;
    std::chrono::steady_clock::time_point m_lastAt;
};

class ControllerStand {
public:
    ControllerStand(LocalStand &stand, const QString &name, controller::ControllerTunnelFactory tunnels = {},
                    controller::DirectAvailabilityReader readAvailability = {})
        : m_stand(stand), m_user(stand.identity()) {
        m_computerName.name = name;
        QFile ca(QString::fromUtf8(settings::kCloudCaFile));
        QList<QSslCertificate> trusted;
        if (ca.open(QIODevice::ReadOnly)) trusted = QSslCertificate::fromData(ca.readAll());
        trusted.append(stand.pebble().issuingRoot());
        room::WebSocketRoom::Options roomOptions;
        roomOptions.extraCaCertificates = trusted;
        const std::string cloudBase = "https://127.0.0.1:" + std::to_string(settings::kCloudPort);
        controller::RemoteSessionPlatform platform{
            stand.clock(),
            std::make_shared<http::NetworkHttpClient>(stand.clock(), trusted),
            m_user,
            account::accountIDTokenProvider(stand.identity()),
            m_keychain,
            m_defaults,
            {cloudBase + "/tolvanRemoteAccess", cloudBase + "/firestore", std::nullopt},
            [this, roomOptions] { return std::make_shared<room::WebSocketRoom>(m_stand.clock(), roomOptions); },
            tunnels ? std::move(tunnels)
                    : controller::ControllerTunnelFactory([](const std::string &, protocol::Uuid, protocol::Uuid) {
                          auto tunnel = std::make_shared<controller::FakeControllerTunnel>();
                          tunnel->open = false;
                          return tunnel;
                      }),
            pasteboard,
            m_computerName,
            [this](const std::string &line) {
                std::fprintf(stderr, "[%s] %s\n", qPrintable(m_computerName.name.value_or(QString())), line.c_str());
                printed.push_back(line);
            }};
        platform.readDirectAvailability = std::move(readAvailability);
        model = std::make_unique<controller::RemoteSessionModel>(std::move(platform),
                                                                 controller::RemoteSessionSeams::standard());
        m_subscription = model->state().remoteVideoTrack.observe([this](const auto &track) {
            if (track) track->addRenderer(frames);
        });
        m_directSubscription = model->state().directVideoTrack.observe([this](const auto &track) {
            if (track) track->addRenderer(frames);
        });
    }
    ~ControllerStand() {
        m_subscription = {};
        m_directSubscription = {};
        model.reset();
    }
    ControllerStand(const ControllerStand &) = delete;
    ControllerStand &operator=(const ControllerStand &) = delete;

    const controller::RemoteSessionState &state() const { return model->state(); }
    bool isConnected() const { return state().connectionState.value() == protocol::HostConnectionState::connected(); }

    controller::FakePasteboard pasteboard;
    std::shared_ptr<FrameTap> frames = std::make_shared<FrameTap>();
    std::vector<std::string> printed;
    std::unique_ptr<controller::RemoteSessionModel> model;

private:
    LocalStand &m_stand;
    account::IdentityAccountUser m_user;
    keychain::InMemoryKeychain m_keychain;
    defaults::InMemoryDefaults m_defaults;
    computername::FixedComputerName m_computerName;
    async::Subscription m_subscription;
    async::Subscription m_directSubscription;
};

}  // namespace tolvan::e2e
