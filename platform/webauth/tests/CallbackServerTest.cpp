/*
 * Tests the hand-over with a real server socket and a real second process; only the browser is
 * replaced, by a launcher that records what it is asked to open. The fixture points
 * XDG_RUNTIME_DIR at a temporary folder, and both processes derive the same socket path from it.
 * The server runs on the test's own thread, so a test that waits for the other side must keep
 * events moving.
 */
#include "async/testing/RunTask.h"
#include "webauth/BrowserWebAuthenticator.h"
#include "webauth/CallbackServer.h"
#include "webauth/UrlLauncher.h"
#include "webauth/WebAuthError.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::webauth {
namespace {

const QString kScheme = QStringLiteral("com.dovrel.tolvanremote.auth");
const QUrl kCallback(QStringLiteral("com.dovrel.tolvanremote.auth://apple#state=s1&id_token=a.b.c&code=c1"));

// With `accept` false it plays a browser that cannot be started; the URL is recorded either way.
struct RecordingLauncher final : UrlLauncher {
    bool accept = true;
    std::vector<QUrl> opened;
    bool open(const QUrl &url) override {
        opened.push_back(url);
        return accept;
    }
};

// The code a session's result failed with, or 0 when it did not fail.
int failureCode(WebAuthSession &session) {
    // The codes start at 1, which leaves 0 free for "no failure". Exceptions of other types pass
    // through and fail the test.
    try {
        async::runTask(session.result({}));
    } catch (const WebAuthError &e) {
        return e.code();
    }
    return 0;
}

// Each test has its own runtime directory, so the socket and the second invocation meet there.
class CallbackHandOver : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        // The processes that forward() starts inherit this variable and so look for the socket in
        // the same place.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        ASSERT_EQ(server.listen(), CallbackServer::Listening::started);
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }

    // Runs the second invocation with `arguments`; its exit status.
    static int forward(const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral(TOLVAN_WEBAUTH_FORWARD), arguments);
        // The helper exits only after the server's answer, which comes from this thread's event
        // loop. A blocking waitForFinished() would keep that answer from being sent.
        async::runUntil([&] { return process.state() == QProcess::NotRunning; });
        // -1 keeps a crash apart from the helper's own statuses 0, 1 and 2.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QTemporaryDir runtime;
    // Members are initialised in order of declaration and before SetUp(), so the variable must be
    // set here already for the path to lie in `runtime`. `server` needs the path next, so the
    // order matters.
    QString path = [this] {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        return callbackSocketPath();
    }();
    CallbackServer server{path};
    RecordingLauncher launcher;
    BrowserWebAuthenticator authenticator{launcher, server};
};

TEST_F(CallbackHandOver, SocketFolderIsPrivateToTheUser) {
    ASSERT_FALSE(path.isEmpty());
    // The mask picks out the group and other permissions, none of which may be set.
    EXPECT_EQ(QFileInfo(QFileInfo(path).path()).permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                                 QFile::ExeOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
}

TEST_F(CallbackHandOver, SecondInvocationHandsTheUrlOverAndTheSessionCompletesOnce) {
    // Nothing is fetched from this address; the launcher only records it.
    const QUrl page(QStringLiteral("https://127.0.0.1:1/auth/authorize?state=s1"));
    auto session = authenticator.makeSession(page, kScheme);
    ASSERT_TRUE(session->start());
    ASSERT_EQ(launcher.opened.size(), 1u);
    EXPECT_EQ(launcher.opened[0], page);

    EXPECT_EQ(forward({QString::fromUtf8(kCallback.toEncoded())}), 0);
    // A later callback finds nobody waiting and changes nothing.
    EXPECT_EQ(forward({QStringLiteral("com.dovrel.tolvanremote.auth://apple#state=other")}), 0);
    // The result is asked for after both callbacks have come, so the outcome must have kept the
    // first URL although nobody was waiting yet.
    EXPECT_EQ(async::runTask(session->result({})), kCallback);
}

TEST_F(CallbackHandOver, InvocationWithoutCallbackArgumentDoesNotForward) {
    // 2 is the helper's status when no argument fits: the second one is a valid URL, but of
    // another scheme.
    EXPECT_EQ(forward({QStringLiteral("--help"), QStringLiteral("https://example.invalid/")}), 2);
}

TEST_F(CallbackHandOver, ClosingTheSessionIsTheUserCancelAndALaterCallbackIsIgnored) {
    auto session = authenticator.makeSession(QUrl(QStringLiteral("https://127.0.0.1:1/")), kScheme);
    ASSERT_TRUE(session->start());
    session->cancel();
    // The exit status is still 0, because the server answers any line it has read, wanted or not.
    EXPECT_EQ(forward({QString::fromUtf8(kCallback.toEncoded())}), 0);
    EXPECT_EQ(failureCode(*session), code::canceledLogin);
}

TEST_F(CallbackHandOver, ANewerSessionTakesTheCallbackAndEndsTheOlderOne) {
    auto older = authenticator.makeSession(QUrl(QStringLiteral("https://127.0.0.1:1/a")), kScheme);
    auto newer = authenticator.makeSession(QUrl(QStringLiteral("https://127.0.0.1:1/b")), kScheme);
    // The order of start() decides, not the order in which the sessions were made. The single
    // callback below must reach only the one started last.
    ASSERT_TRUE(older->start());
    ASSERT_TRUE(newer->start());
    EXPECT_EQ(forward({QString::fromUtf8(kCallback.toEncoded())}), 0);
    EXPECT_EQ(async::runTask(newer->result({})), kCallback);
    EXPECT_EQ(failureCode(*older), code::superseded);
}

TEST_F(CallbackHandOver, ABrowserThatCannotBeStartedLeavesNoReceiver) {
    launcher.accept = false;
    auto session = authenticator.makeSession(QUrl(QStringLiteral("https://127.0.0.1:1/")), kScheme);
    EXPECT_FALSE(session->start());
    // start() registers its receiver before it asks for the browser, so a refusal has to withdraw
    // it again; urlReceived staying silent shows that it did.
    bool delivered = false;
    QObject::connect(&server, &CallbackServer::urlReceived, [&] { delivered = true; });
    EXPECT_EQ(forward({QString::fromUtf8(kCallback.toEncoded())}), 0);
    EXPECT_FALSE(delivered);
}

TEST_F(CallbackHandOver, ACallbackOfAnotherSchemeIsNotTaken) {
    bool taken = false;
    server.expect(kScheme, [&](const QUrl &) { taken = true; });
    // Written straight to the socket, as another program could.
    QLocalSocket socket;
    socket.connectToServer(path);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("otherscheme://x#state=1\n");
    // Either sign means the server has dealt with the line: it answers, closes and looks at the
    // scheme in one go, so `taken` would be set by now.
    async::runUntil([&] { return socket.state() == QLocalSocket::UnconnectedState || socket.canReadLine(); });
    EXPECT_FALSE(taken);
}

TEST_F(CallbackHandOver, OnlyOneInstanceListensAndAStaleSocketIsReplaced) {
    CallbackServer second(path);
    // The probe connects although no events are being processed here, because the kernel completes
    // the connection before the server accepts it.
    EXPECT_EQ(second.listen(), CallbackServer::Listening::anotherInstance);
    {
        // A socket file left by an instance that crashed.
        CallbackServer crashed(path + QStringLiteral("-stale"));
        ASSERT_EQ(crashed.listen(), CallbackServer::Listening::started);
    }
    // A server that closes in good order removes its socket file, so a plain file is put there
    // instead. Nobody answers on it, and that is what listen() goes by.
    QFile(path + QStringLiteral("-stale")).open(QIODevice::WriteOnly);
    CallbackServer next(path + QStringLiteral("-stale"));
    EXPECT_EQ(next.listen(), CallbackServer::Listening::started);
}

// A socket that cannot be made is told apart from a running instance, with its path and why.
TEST(CallbackServer, ASocketThatCannotBeMadeNamesItsPathAndTheReason) {
    // The fixture is not used here, as its SetUp() demands a server that listens.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString folder = runtime.filePath(QStringLiteral("tolvan-remote"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // Sets mode 0755 outright, so the umask of the test run makes no difference.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QString problem;
    EXPECT_TRUE(callbackSocketPath(&problem).isEmpty());
    // This server is given an empty path and has to look at the folder again to name the reason,
    // so the variable must stay set until listen() has run.
    CallbackServer open(callbackSocketPath());
    EXPECT_EQ(open.listen(), CallbackServer::Listening::failed);
    EXPECT_EQ(open.failure(), "the callback socket cannot be made: " + folder +
                                  " has mode 0755; it must be 0700, open to its owner only");
    EXPECT_EQ(problem, folder + " has mode 0755; it must be 0700, open to its owner only");
    qunsetenv("XDG_RUNTIME_DIR");

    // 120 characters are over the 107-byte limit by themselves, wherever the temporary folder
    // lies, yet short enough for a single folder name.
    const QString deep = runtime.filePath(QString(120, 'd'));
    ASSERT_TRUE(QDir().mkpath(deep));
    CallbackServer far(deep + QStringLiteral("/webauth-callback"));
    EXPECT_EQ(far.listen(), CallbackServer::Listening::failed);
    EXPECT_EQ(far.failure(), "the callback socket " + deep +
                                 "/webauth-callback cannot be made: its path is longer than the 107 bytes a local "
                                 "socket's path may have");
}

TEST_F(CallbackHandOver, NoRunningInstanceMeansTheForwardFails) {
    // The fixture's server listens on `path` itself; nothing exists under this longer name, so the
    // connection fails.
    EXPECT_FALSE(forwardCallback(path + QStringLiteral("-nobody"), kCallback));
}

}  // namespace
}  // namespace tolvan::webauth
