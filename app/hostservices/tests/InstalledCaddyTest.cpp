// The generated route against the Caddy that the bundle links to: its Caddyfile adapter takes the
// text, with the ACME profile exactly when the version says it can.
#include "hostservices/CaddyVersion.h"
#include "hostservices/RouteCaddyfile.h"

#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "core/JsonCodec.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

struct Adapted {
    bool ok = false;
    QByteArray output;  // the JSON configuration
    QByteArray errors;
};

// Runs "caddy adapt", which only translates the Caddyfile to JSON: no server is started and no
// certificate is requested. A rejected text is reported through ok and errors, so that callers can
// expect a failure.
Adapted adapt(const std::string &caddyfile) {
    QTemporaryDir dir;
    QFile file(dir.filePath("Caddyfile"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(caddyfile));
    // Closing writes out what QFile still buffers, before another process reads the file.
    file.close();
    QProcess caddy;
    caddy.start(QStringLiteral(TOLVAN_SYSTEM_CADDY), {"adapt", "--config", file.fileName(), "--adapter", "caddyfile"});
    EXPECT_TRUE(caddy.waitForFinished(30'000));
    // Both are needed, as the exit code means nothing after a crash.
    return {caddy.exitStatus() == QProcess::NormalExit && caddy.exitCode() == 0,
            caddy.readAllStandardOutput(), caddy.readAllStandardError()};
}

TEST(InstalledCaddy, AdaptsTheRouteWithTheProfileOnlyWhenItsVersionTakesProfiles) {
    async::SystemClock clock;
    const auto version = async::runTask(CaddyVersion::read({}, clock, QStringLiteral(TOLVAN_SYSTEM_CADDY)));
    // Has to end the test when it fails, because the version is dereferenced below.
    ASSERT_TRUE(version) << "caddy version unreadable";

    const auto plain = adapt(routeCaddyfile("203.0.113.7", "existing-route", false, {}));
    ASSERT_TRUE(plain.ok) << plain.errors.toStdString();
    const auto config = protocol::parseJson(plain.output.toStdString());
    // The route's only subject is the address, so its settings are looked for in the first
    // automation policy and that policy's first issuer.
    const auto &policy = config.at("apps").at("tls").at("automation").at("policies").at(0);
    EXPECT_EQ(policy.at("subjects"), protocol::Json::array({"203.0.113.7"}));
    EXPECT_EQ(policy.at("issuers").at(0).at("module"), "acme");
    EXPECT_FALSE(policy.at("issuers").at(0).contains("ca")) << "Caddy's default public CA";
    EXPECT_EQ(policy.at("issuers").at(0).at("challenges"),
              protocol::parseJson(R"({"tls-alpn":{"disabled":true}})"))
        << "the HTTP challenge alone, on the port mapped for it";

    const auto profile = adapt(routeCaddyfile("203.0.113.7", "existing-route", true, {}));
    // Compared as equal, so it fails both ways: when a version said to take profiles rejects the
    // text, and when one said not to accepts it.
    EXPECT_EQ(profile.ok, version->acceptsAcmeProfiles()) << profile.errors.toStdString();
    if (!version->acceptsAcmeProfiles()) {
        EXPECT_TRUE(profile.errors.contains("unrecognized ACME issuer property: profile")) << profile.errors.toStdString();
    }
}

// The CA directory and its root are given apart from the route and must turn up in the issuer made
// for it. The space in the root's path matters: an unquoted Caddyfile token ends at a space, so
// the path arrives whole only if the generated text quotes it.
TEST(InstalledCaddy, GlobalCAReachesTheRoutesIssuer) {
    const auto adapted = adapt(routeCaddyfile("127.0.0.1", "existing-route", false,
                                              {"https://127.0.0.1:14000/dir", "/tmp/tolvan test/root.pem"}));
    ASSERT_TRUE(adapted.ok) << adapted.errors.toStdString();
    const auto config = protocol::parseJson(adapted.output.toStdString());
    const auto &issuer = config.at("apps").at("tls").at("automation").at("policies").at(0).at("issuers").at(0);
    EXPECT_EQ(issuer.at("ca"), "https://127.0.0.1:14000/dir");
    EXPECT_EQ(issuer.at("trusted_roots_pem_files"), protocol::Json::array({"/tmp/tolvan test/root.pem"}));
}

}  // namespace
}  // namespace tolvan::hostservices
