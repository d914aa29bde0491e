#include "shell/AppSettings.h"

#include "CloudSettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvan::shell {
namespace {

class SettingsFile : public testing::Test {
protected:
    QString write(const QByteArray &text) {
        const QString path = m_dir.filePath("settings.ini");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }
    QTemporaryDir m_dir;
};

TEST_F(SettingsFile, WithoutAFileEverySettingPointsAtTheLocalStandIns) {
    const auto s = AppSettings::load(m_dir.filePath("missing.ini"));
    EXPECT_EQ(s.identity.accountsUrl, QLatin1String(settings::kIdentityBaseUrl));
    EXPECT_EQ(s.identity.apiKey, QLatin1String(settings::kIdentityApiKey));
    EXPECT_EQ(s.accountServiceBaseURL,
              QStringLiteral("https://%1/tolvanRemoteAccess").arg(QLatin1String(settings::kAccountServiceHost)));
    EXPECT_EQ(s.realtimeDatabaseURL, QLatin1String(settings::kRealtimeDatabaseUrl));
    EXPECT_TRUE(s.realtimeDatabaseURL.startsWith(QStringLiteral("https://127.0.0.1:")));
    ASSERT_TRUE(s.router.gatewayAddress);
    EXPECT_TRUE(s.router.gatewayAddress->isLoopback());
    EXPECT_TRUE(s.router.discoveryAddress.isLoopback()) << "no search goes to the multicast group by default";
    EXPECT_FALSE(s.router.allowRealRouter);
    EXPECT_TRUE(QString::fromStdString(s.acme.directoryURL).startsWith("https://127.0.0.1:"));
    EXPECT_TRUE(s.directStunURL.startsWith(QStringLiteral("stun:127.0.0.1:"))) << "never a public STUN server";
    EXPECT_TRUE(s.keychainFile.isEmpty());
    EXPECT_FALSE(s.signInEmail);
}

TEST_F(SettingsFile, ARealRouterAndCAAreSetByTheFile) {
    const auto s = AppSettings::load(write("[router]\ngateway=\ngatewayPort=5351\ndiscoveryAddress=239.255.255.250\n"
                                           "discoveryPort=1900\nallowRealRouter=true\n"
                                           "[acme]\ndirectory=https://ca.example/dir\nroot=\n"
                                           "[direct]\nstunServer=stun:198.51.100.1:3478\n"
                                           "[signIn]\nemail=ada@example.com\npassword=secret\n"));
    EXPECT_FALSE(s.router.gatewayAddress) << "empty: the routing table's default gateway";
    EXPECT_EQ(s.router.gatewayPort, 5351);
    EXPECT_EQ(s.router.discoveryAddress, QHostAddress(QStringLiteral("239.255.255.250")));
    EXPECT_EQ(s.router.discoveryPort, 1900);
    EXPECT_TRUE(s.router.allowRealRouter);
    EXPECT_EQ(s.acme.directoryURL, "https://ca.example/dir");
    EXPECT_TRUE(s.acme.rootCertificateFile.empty());
    EXPECT_EQ(s.directStunURL, QStringLiteral("stun:198.51.100.1:3478"));
    EXPECT_EQ(s.signInEmail, QStringLiteral("ada@example.com"));
    EXPECT_EQ(s.signInPassword, QStringLiteral("secret"));
}

TEST_F(SettingsFile, AMalformedValueStopsTheStart) {
    for (const QByteArray &text : {QByteArray("[router]\ngatewayPort=0\n"), QByteArray("[router]\ngatewayPort=70000\n"),
                                  QByteArray("[router]\ngateway=router.local\n"),
                                  QByteArray("[router]\ndiscoveryAddress=::1\n"),
                                  QByteArray("[router]\nallowRealRouter=yes\n"),
                                  QByteArray("[direct]\nstunServer=turn:198.51.100.1:3478\n"),
                                  QByteArray("[direct]\nstunServer=\n")}) {
        EXPECT_THROW(AppSettings::load(write(text)), std::runtime_error) << text.constData();
    }
}

}  // namespace
}  // namespace tolvan::shell
