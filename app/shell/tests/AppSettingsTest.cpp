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
    EXPECT_TRUE(s.updateFeed.isEmpty()) << "no update feed by default";
    EXPECT_EQ(s.sceneGraph, viewkit::theme::SceneGraphChoice::automatic);
}

TEST_F(SettingsFile, ARealRouterAndCAAreSetByTheFile) {
    const auto s = AppSettings::load(write("[router]\ngateway=\ngatewayPort=5351\ndiscoveryAddress=239.255.255.250\n"
                                           "discoveryPort=1900\nallowRealRouter=true\n"
                                           "[acme]\ndirectory=https://ca.example/dir\nroot=\n"
                                           "[direct]\nstunServer=stun:198.51.100.1:3478\n"
                                           "[signIn]\nemail=ada@example.com\npassword=secret\n"
                                           "[updates]\nfeed=https://updates.example/feed.json\n"
                                           "[views]\nsceneGraph=software\n"));
    EXPECT_EQ(s.sceneGraph, viewkit::theme::SceneGraphChoice::software);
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
    EXPECT_EQ(s.updateFeed, QStringLiteral("https://updates.example/feed.json"));
}

TEST_F(SettingsFile, AMalformedValueStopsTheStart) {
    for (const QByteArray &text : {QByteArray("[router]\ngatewayPort=0\n"), QByteArray("[router]\ngatewayPort=70000\n"),
                                  QByteArray("[router]\ngateway=router.local\n"),
                                  QByteArray("[router]\ndiscoveryAddress=::1\n"),
                                  QByteArray("[router]\nallowRealRouter=yes\n"),
                                  QByteArray("[direct]\nstunServer=turn:198.51.100.1:3478\n"),
                                  QByteArray("[direct]\nstunServer=\n"),
                                  QByteArray("[views]\nsceneGraph=OpenGL\n")}) {
        EXPECT_THROW(AppSettings::load(write(text)), std::runtime_error) << text.constData();
    }
}

TEST_F(SettingsFile, ValuesAreTakenAsWrittenAndOnlyWholeLinesAreComments) {
    const auto s = AppSettings::load(write("\xEF\xBB\xBF; a comment\r\n"
                                           "[identity]\r\n"
                                           "  # another comment\r\n"
                                           "apiKey = key,with;marks\r\n"
                                           "[signIn]\n"
                                           "email=ada@example.com\n"
                                           "password = correct,horse;battery \"staple\" # ; all of it \n"
                                           "[cloud]\n"
                                           "accountService=http://127.0.0.1:8080/tolvanRemoteAccess\n"
                                           "documentStore=https://store.example/firestore\n"
                                           "[acme]\n"
                                           "directory=\n"));
    EXPECT_EQ(s.identity.apiKey, QStringLiteral("key,with;marks"));
    EXPECT_EQ(s.signInPassword, QStringLiteral("correct,horse;battery \"staple\" # ; all of it"));
    EXPECT_EQ(s.accountServiceBaseURL, QStringLiteral("http://127.0.0.1:8080/tolvanRemoteAccess"));
    EXPECT_EQ(s.documentStoreBaseURL, QStringLiteral("https://store.example/firestore"));
    EXPECT_TRUE(s.acme.directoryURL.empty()) << "empty: the public CAs";
}

// Each refusal names the file, the line and what is wrong with it.
TEST_F(SettingsFile, AMistakeIsRefusedWithItsFileAndLine) {
    const struct {
        QByteArray text;
        QString message;  // what follows "<file>:"
    } cases[] = {
        {"[router]\ngatewy=127.0.0.1\n", "2: unknown key gatewy in [router]"},
        {"[router]\nallowrealrouter=true\n", "2: unknown key allowrealrouter in [router] (did you mean allowRealRouter?)"},
        {"[routr]\ngateway=127.0.0.1\n", "1: unknown section [routr]"},
        {"[signin]\n", "1: unknown section [signin] (did you mean [signIn]?)"},
        {"gateway=127.0.0.1\n", "1: the key gateway stands before any [section]"},
        {"[router]\n\n; fine\nthis is no setting\n", "4: \"this is no setting\" is neither a [section], a key=value nor a comment"},
        {"[router]\n=127.0.0.1\n", "2: \"=127.0.0.1\" is neither a [section], a key=value nor a comment"},
        {"[router]\ngatewayPort=5351\ndiscoveryPort=none\n", "3: router/discoveryPort is no port"},
        {"[identity]\naccountsUrl=not a url\n",
         "2: identity/accountsUrl \"not a url\" is no absolute https URL (http only to a loopback address)"},
        {"[cloud]\naccountService=ftp://files.example/x\n",
         "2: cloud/accountService \"ftp://files.example/x\" is no absolute https URL (http only to a loopback address)"},
        {"[cloud]\ndocumentStore=http://store.example/firestore\n",
         "2: cloud/documentStore \"http://store.example/firestore\" is no absolute https URL (http only to a loopback "
         "address)"},
        {"[identity]\ntokenUrl=/v1/token\n",
         "2: identity/tokenUrl \"/v1/token\" is no absolute https URL (http only to a loopback address)"},
        {"[acme]\ndirectory=ca.example/dir\n",
         "2: acme/directory \"ca.example/dir\" is no absolute https URL (http only to a loopback address)"},
        {"[updates]\nfeed=http://127.0.0.1:8443/feed.json\n",
         "2: updates/feed \"http://127.0.0.1:8443/feed.json\" is no absolute https URL"},
        {"[router]\ngateway=192.168.1.1\n",
         "2: router/gateway 192.168.1.1 is beyond loopback; a real router needs allowRealRouter=true in [router]"},
        {"[router]\ngateway=\n",
         "2: router/gateway (empty: the default gateway) is beyond loopback; a real router needs allowRealRouter=true in "
         "[router]"},
        {"[router]\nallowRealRouter=false\ndiscoveryAddress=239.255.255.250\n",
         "3: router/discoveryAddress 239.255.255.250 is beyond loopback; a real router needs allowRealRouter=true in "
         "[router]"},
    };
    for (const auto &c : cases) {
        const QString path = write(c.text);
        try {
            AppSettings::load(path);
            ADD_FAILURE() << "accepted: " << c.text.constData();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(QString::fromStdString(e.what()), "settings: " + path + ":" + c.message);
        }
    }
}

}  // namespace
}  // namespace tolvan::shell
